// The one place that asks the Security framework what the system trusts. It only copies
// certificates and their trust settings out; serverTrust (trust_store.cpp) decides.

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/trust_store.hpp"

namespace quorvia::tls {
namespace {

// unique_ptr runs its deleter only for a non-null pointer, and that is needed here: CFRelease must
// not be given null.
struct CFReleaser {
  void operator()(CFTypeRef ref) const { CFRelease(ref); }
};
// Owns one reference from a ...Copy... call.
template <class Ref>
using CFOwned = std::unique_ptr<std::remove_pointer_t<Ref>, CFReleaser>;

// The result is borrowed from the array, with no reference of its own: it must not go into a
// CFOwned, nor be used once the array is released. An element of another type gives nullptr, which
// both callers skip.
SecCertificateRef certificateAt(CFArrayRef array, CFIndex i) {
  const void* value = CFArrayGetValueAtIndex(array, i);
  if (CFGetTypeID(value) != SecCertificateGetTypeID()) return nullptr;
  return static_cast<SecCertificateRef>(const_cast<void*>(value));
}

// The bytes are copied before `data` gives up its reference, so the result depends on neither the
// certificate nor the framework's buffer.
std::optional<Der> derOf(SecCertificateRef cert) {
  CFOwned<CFDataRef> data(SecCertificateCopyData(cert));
  if (!data) return std::nullopt;
  const UInt8* bytes = CFDataGetBytePtr(data.get());
  return Der(bytes, bytes + CFDataGetLength(data.get()));
}

// An absent key, a value that is no number and a number that does not fit 32 bits all give
// nullopt. A caller that must tell absent from unreadable also asks CFDictionaryContainsKey, as
// constraintOf does.
std::optional<SInt32> numberIn(CFDictionaryRef dict, CFStringRef key) {
  const void* value = CFDictionaryGetValue(dict, key);
  SInt32 n = 0;
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &n)) {
    return std::nullopt;
  }
  return n;
}

ConstraintPolicy policyOf(const void* policy) {
  if (CFGetTypeID(policy) != SecPolicyGetTypeID()) return ConstraintPolicy::unreadable;
  CFOwned<CFDictionaryRef> properties(
      SecPolicyCopyProperties(static_cast<SecPolicyRef>(const_cast<void*>(policy))));
  if (!properties) return ConstraintPolicy::unreadable;
  const void* oid = CFDictionaryGetValue(properties.get(), kSecPolicyOid);
  if (oid == nullptr) return ConstraintPolicy::unreadable;
  return CFEqual(oid, kSecPolicyAppleSSL) ? ConstraintPolicy::tlsServer : ConstraintPolicy::other;
}

UsageConstraint constraintOf(const void* value) {
  // Something unreadable where a constraint belongs counts as a distrust: it might be one.
  if (CFGetTypeID(value) != CFDictionaryGetTypeID()) return {.result = SettingResult::deny};
  const auto dict = static_cast<CFDictionaryRef>(value);
  UsageConstraint c;
  if (const void* policy = CFDictionaryGetValue(dict, kSecTrustSettingsPolicy)) {
    c.policy = policyOf(policy);
  }
  // A key usage that cannot be read narrows as much as one that can.
  const bool hasUsage = CFDictionaryContainsKey(dict, kSecTrustSettingsKeyUsage);
  const auto usage = numberIn(dict, kSecTrustSettingsKeyUsage);
  // The usage is compared unsigned because kSecTrustSettingsKeyUseAny has all 32 bits set: read as
  // SInt32 it is -1, and the cast turns that back into 0xffffffff, which does not narrow.
  c.narrowed =
      CFDictionaryContainsKey(dict, kSecTrustSettingsApplication) ||
      CFDictionaryContainsKey(dict, kSecTrustSettingsPolicyString) ||
      (hasUsage && (!usage || static_cast<std::uint32_t>(*usage) != kSecTrustSettingsKeyUseAny));
  // A missing result keeps the default, trustRoot, while one that is there but unreadable becomes
  // invalid, so that it is not taken for that trust. A number without an enumerator keeps its
  // value, as the enum is based on int.
  if (CFDictionaryContainsKey(dict, kSecTrustSettingsResult)) {
    const auto result = numberIn(dict, kSecTrustSettingsResult);
    c.result = result ? static_cast<SettingResult>(*result) : SettingResult::invalid;
  }
  return c;
}

// The settings of one domain; nothing when the domain cannot be read.
std::optional<std::vector<CertificateSettings>> domainSettings(SecTrustSettingsDomain domain) {
  CFArrayRef certs = nullptr;
  const OSStatus status = SecTrustSettingsCopyCertificates(domain, &certs);
  // A domain without settings was read in full and holds nothing. Returning nullopt here would
  // mark it unreadable, and settingsTrust would then not keep the read.
  if (status == errSecNoTrustSettings) return std::vector<CertificateSettings>{};
  if (status != errSecSuccess || certs == nullptr) return std::nullopt;
  const CFOwned<CFArrayRef> ownedCerts(certs);

  std::vector<CertificateSettings> out;
  for (CFIndex i = 0; i < CFArrayGetCount(certs); ++i) {
    SecCertificateRef cert = certificateAt(certs, i);
    if (cert == nullptr) continue;
    auto der = derOf(cert);
    if (!der) continue;
    CertificateSettings entry{std::move(*der), {}};
    CFArrayRef settings = nullptr;
    if (SecTrustSettingsCopyTrustSettings(cert, domain, &settings) != errSecSuccess ||
        settings == nullptr) {
      // Listed in the domain, settings unreadable: it may be a distrust, so treat it as one.
      entry.constraints.push_back({.result = SettingResult::deny});
    } else {
      // An empty array is a successful read that leaves no constraints, and that means trusted for
      // every use; this is why the failure above needs an explicit deny.
      const CFOwned<CFArrayRef> ownedSettings(settings);
      for (CFIndex j = 0; j < CFArrayGetCount(settings); ++j) {
        // Order is kept, since the first constraint that applies decides.
        entry.constraints.push_back(constraintOf(CFArrayGetValueAtIndex(settings, j)));
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

PlatformTrust readPlatformTrust() {
  PlatformTrust trust;
  CFArrayRef anchors = nullptr;
  if (SecTrustCopyAnchorCertificates(&anchors) != errSecSuccess || anchors == nullptr) {
    trust.unreadable.insert(TrustSource::anchors);
  } else {
    const CFOwned<CFArrayRef> ownedAnchors(anchors);
    for (CFIndex i = 0; i < CFArrayGetCount(anchors); ++i) {
      if (SecCertificateRef cert = certificateAt(anchors, i)) {
        if (auto der = derOf(cert)) trust.anchors.push_back(std::move(*der));
      }
    }
  }

  const std::tuple<SecTrustSettingsDomain, TrustSource, std::vector<CertificateSettings>*>
      domains[] = {
          {kSecTrustSettingsDomainUser, TrustSource::user, &trust.user},
          {kSecTrustSettingsDomainAdmin, TrustSource::admin, &trust.admin},
          {kSecTrustSettingsDomainSystem, TrustSource::system, &trust.system},
      };
  for (const auto& [domain, source, into] : domains) {
    // An empty list still counts as a value here; only nullopt puts the source among the
    // unreadable ones.
    if (auto settings = domainSettings(domain)) {
      *into = std::move(*settings);
    } else {
      trust.unreadable.insert(source);
    }
  }
  return trust;
}

}  // namespace quorvia::tls
