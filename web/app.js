"use strict";

// The page token arrives in the fragment of the launch address. It is kept in memory only and
// taken out of the address bar at once, so it cannot be bookmarked or shown.
const token = location.hash.slice(1);
history.replaceState(null, "", "/");

const requestLimitMs = 12000;
const refreshEveryMs = 3000;

const stateTexts = {
  unpaired: "Noch nicht gekoppelt",
  pending: "Bestätigung im Kundenportal ausstehend",
  reserved: "Instanz wird vorbereitet",
  provisioning: "Instanz wird eingerichtet",
  ready: "Instanz bereit",
  expired: "Aktivierung abgelaufen",
};

const el = (id) => document.getElementById(id);
let current = {};

// The one way to the local API: GET without a body, POST with one. A failed answer's body is
// the error text the user sees.
async function api(name, body) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(new Error("Zeitüberschreitung der Anfrage")), requestLimitMs);
  try {
    const response = await fetch("/api/" + name, {
      method: body === undefined ? "GET" : "POST",
      headers: { Authorization: "Local " + token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store",
      credentials: "omit",
      signal: abort.signal,
    });
    if (!response.ok) throw new Error(await response.text());
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

// Links leave the page through the desktop shell's "openURL" handler where there is one, and
// otherwise in a new window that gets no reference back to this page.
function openLink(url) {
  if (!url) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers && handlers.openURL) handlers.openURL.postMessage(url);
  else window.open(url, "_blank", "noopener,noreferrer");
}

function stateText(s) {
  if (s.active) return "Direkt mit dem Pool verbunden";
  return Object.hasOwn(stateTexts, s.state) ? stateTexts[s.state] : String(s.state ?? "");
}

function lanText(s) {
  const policy = (s.profile && s.profile.policy) || {};
  if (policy.ethernet) return "Eigene lokale DHCP-Adresse wird bezogen …";
  if (s.lan_approved) {
    const how = s.active ? "automatisch verbunden" : "erkannt – Poolverbindung wird aufgebaut";
    return "Kundennetz " + policy.lan_cidr + " " + how + ". Geräte nur in Kelvara eintragen.";
  }
  return "Wird nach dem Koppeln automatisch verbunden.";
}

function showNetworks(s) {
  const networks = s.networks || [];
  el("network-choice").hidden = networks.length <= 1;
  const list = el("networks");
  const remembered = list.value;
  const options = networks.map((n) => {
    const option = document.createElement("option");
    option.value = n.interface + "|" + n.cidr;
    option.textContent = n.interface + " · " + n.cidr;
    return option;
  });
  list.replaceChildren(...options);
  const wanted = s.network || remembered;
  if (options.some((o) => o.value === wanted)) list.value = wanted;
}

function show(s) {
  current = s;
  el("message").textContent = s.message || "";
  el("status").textContent = stateText(s);
  el("binding").textContent = s.profile ? s.profile.pool_id + " · " + s.profile.instance_id : "";
  el("portal").hidden = !s.activation_url || Boolean(s.profile);
  el("connect").hidden = Boolean(s.profile);
  el("open").disabled = !(s.active && s.open_url);
  el("lan").textContent = lanText(s);
  showNetworks(s);
}

async function refresh() {
  show(await api("state"));
}

function report(e) {
  el("message").textContent = e.message;
}

// A button is disabled while its action and the refresh after it run. "open" then follows the
// state again, because it may only be used while the instance is reachable.
function wire(id, action) {
  const button = el(id);
  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      await action();
      await refresh();
    } catch (e) {
      report(e);
    } finally {
      button.disabled = id === "open" ? !(current.active && current.open_url) : false;
    }
  });
}

wire("connect", async () => {
  await api("connect", {});
  await refresh();
  openLink(current.activation_url);
});
wire("portal", async () => openLink(current.activation_url));
wire("open", async () => openLink(current.open_url));

el("networks").addEventListener("change", async () => {
  try {
    await api("select-network", { network: el("networks").value });
    await refresh();
  } catch (e) {
    report(e);
  }
});

const tick = () => refresh().catch(report);
tick();
setInterval(tick, refreshEveryMs);
