// AppKit and WebKit wiring of the desktop shell. Every decision is taken by the portable rules
// in desktop/shell, which the Linux app shares and the tests check on every platform.
#import "desktop/macos/PoolAppDelegate.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/child_command.hpp"
#include "desktop/shell/launch_line.hpp"
#include "desktop/shell/self_test.hpp"
#include "desktop/shell/shell_urls.hpp"
#include "quorvia/build_settings.hpp"

namespace shell = quorvia::desktop;

namespace {

NSString* toNS(std::string_view text) {
  return [[NSString alloc] initWithBytes:text.data()
                                  length:text.size()
                                encoding:NSUTF8StringEncoding];
}

// The whole text, NUL characters included: UTF8String would end it at the first one, and a link
// is checked as the text that is then opened.
std::string fromNS(NSString* text) {
  NSData* utf8 = [text dataUsingEncoding:NSUTF8StringEncoding];
  if (utf8 == nil || utf8.length == 0) return {};
  return std::string(static_cast<const char*>(utf8.bytes), utf8.length);
}

}  // namespace

@implementation PoolAppDelegate {
  NSTask* _helper;
  NSWindow* _window;
  WKWebView* _web;
  std::optional<boost::urls::url> _origin;
  NSURL* _directory;
  BOOL _smoke;
  shell::Finish _finish;
  shell::Startup _startup;
}

- (instancetype)init {
  self = [super init];
  if (self != nil) {
    std::vector<std::string> args;
    for (NSString* arg in NSProcessInfo.processInfo.arguments) args.push_back(fromNS(arg));
    _smoke = shell::smokeRequested(args);
  }
  return self;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  [NSApp setActivationPolicy:_smoke ? NSApplicationActivationPolicyProhibited
                                    : NSApplicationActivationPolicyRegular];

  WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
  config.websiteDataStore = [WKWebsiteDataStore nonPersistentDataStore];
  [config.userContentController addScriptMessageHandler:self name:@"openURL"];
  _web = [[WKWebView alloc] initWithFrame:NSZeroRect configuration:config];
  _web.navigationDelegate = self;

  _window = [[NSWindow alloc]
      initWithContentRect:NSMakeRect(0, 0, 940, 900)
                styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                          NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                  backing:NSBackingStoreBuffered
                    defer:NO];
  // _window holds it; AppKit's default would release it a second time when it closes.
  _window.releasedWhenClosed = NO;
  _window.title = @"Quorvia · Tavrel";
  _window.contentView = _web;
  [_window center];
  if (!_smoke) {
    [_window makeKeyAndOrderFront:nil];
    [NSApp activateIgnoringOtherApps:YES];
  }

  NSMenu* appMenu = [[NSMenu alloc] init];
  [appMenu addItemWithTitle:@"Quorvia beenden" action:@selector(terminate:) keyEquivalent:@"q"];
  NSMenuItem* appItem = [[NSMenuItem alloc] init];
  appItem.submenu = appMenu;
  NSMenu* mainMenu = [[NSMenu alloc] init];
  [mainMenu addItem:appItem];
  NSApp.mainMenu = mainMenu;

  [self startConnector];
}

- (void)startConnector {
  NSURL* program = [NSBundle.mainBundle URLForResource:@"quorvia-connect" withExtension:nil];
  if (program == nil) return [self fail];

  std::optional<std::filesystem::path> directory;
  if (_smoke) {
    std::filesystem::path temp = fromNS(NSFileManager.defaultManager.temporaryDirectory.path);
    auto uuid = shell::randomUUID();
    if (!uuid.ok()) return [self finish:NO];
    auto dir = shell::selfTestDirectory(temp, uuid.value);
    if (shell::createPrivateDirectory(temp, dir)) return [self finish:NO];
    directory = dir;
    _directory = [NSURL fileURLWithPath:toNS(dir.string()) isDirectory:YES];
    dispatch_after(
        dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(shell::kSelfTestWatchdog.count()) *
                                             static_cast<int64_t>(NSEC_PER_SEC)),
        dispatch_get_main_queue(), ^{
          [self finish:NO];
        });
  }

  NSMutableArray<NSString*>* arguments = [NSMutableArray array];
  for (const auto& arg :
       shell::childArguments(NSProcessInfo.processInfo.processIdentifier, directory)) {
    [arguments addObject:toNS(arg)];
  }
  NSTask* task = [[NSTask alloc] init];
  NSPipe* pipe = [NSPipe pipe];
  task.executableURL = program;
  task.arguments = arguments;
  task.standardOutput = pipe;
  task.standardError = [NSFileHandle fileHandleWithNullDevice];
  _helper = task;
  NSError* error = nil;
  if (![task launchAndReturnError:&error]) return [self fail];

  // One byte per read, so that nothing after the first line is taken out of the pipe.
  NSFileHandle* output = pipe.fileHandleForReading;
  dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), ^{
    shell::LaunchLineReader reader;
    bool more = true;
    while (more && reader.wantsMore()) {
      // Each read leaves an autoreleased object; without a pool per read up to 2048 of them
      // would wait for the end of the block.
      @autoreleasepool {
        NSError* readError = nil;
        NSData* data = [output readDataUpToLength:1 error:&readError];
        more = data != nil && data.length > 0;
        if (more) reader.add(static_cast<const char*>(data.bytes)[0]);
      }
    }
    std::string line = reader.line();
    (void)pipe;  // the pipe lives until the line is handed over
    dispatch_async(dispatch_get_main_queue(), ^{
      [self checkLaunchLine:line];
    });
  });
}

- (void)checkLaunchLine:(const std::string&)line {
  auto decision = _startup.launchLine(line);
  if (decision.action == shell::LineAction::ignore) return;
  NSURL* page = decision.page ? [NSURL URLWithString:toNS(decision.page->buffer())] : nil;
  if (page == nil) return [self fail];
  _origin = *decision.page;  // before the load: the navigation policy allows the page from now on
  const auto timeout = static_cast<NSTimeInterval>(shell::kPageLoadTimeout.count());
  [_web loadRequest:[NSURLRequest requestWithURL:page
                                     cachePolicy:NSURLRequestUseProtocolCachePolicy
                                 timeoutInterval:timeout]];
}

- (void)fail {
  if (!_startup.reportsFailures()) return;
  if (_smoke) return [self finish:NO];
  NSAlert* alert = [[NSAlert alloc] init];
  alert.messageText = @"Quorvia konnte nicht gestartet werden.";
  alert.informativeText = @"Bitte die vollständige App verwenden. Die Clientidentität benötigt "
                          @"ein privates Verzeichnis.";
  [alert runModal];
  [NSApp terminate:nil];  // stops the connector through applicationWillTerminate:
}

- (void)finish:(BOOL)ok {
  auto verdict = _finish.begin(ok);
  if (!verdict) return;
  _startup.quit();
  [self stopHelper];
  if (_directory != nil) [NSFileManager.defaultManager removeItemAtURL:_directory error:nil];
  std::printf("%.*s\n", static_cast<int>(verdict->line.size()), verdict->line.data());
  std::fflush(stdout);
  // AppKit's run loop never returns to main; the self-test ends here, without the app's
  // terminate sequence.
  std::exit(verdict->status);
}

- (void)stopHelper {
  if (_helper != nil && _helper.isRunning) {
    [_helper terminate];
    [_helper waitUntilExit];
  }
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
  return YES;
}

- (void)applicationWillTerminate:(NSNotification*)notification {
  // waitUntilExit runs the run loop, so the launch line the reader queued may be checked while
  // the connector stops.
  _startup.quit();
  [self stopHelper];
}

// The app restores no state of its own: AppKit may use secure coding for what it keeps, and
// without this answer it warns at every launch.
- (BOOL)applicationSupportsSecureRestorableState:(NSApplication*)app {
  return YES;
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  NSURL* url = action.request.URL;
  std::string text = fromNS(url.absoluteString);
  std::optional<std::string_view> target;
  if (url != nil) target = text;
  decisionHandler(shell::allowNavigation(target, _origin) ? WKNavigationActionPolicyAllow
                                                          : WKNavigationActionPolicyCancel);
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message {
  WKSecurityOrigin* sender = message.frameInfo.securityOrigin;
  std::string name = fromNS(message.name);
  std::string protocol = fromNS(sender.protocol);
  std::string host = fromNS(sender.host);
  std::optional<std::uint16_t> port;
  if (sender.port > 0 && sender.port <= 65535) port = static_cast<std::uint16_t>(sender.port);
  shell::MessageSource source{name, message.frameInfo.isMainFrame == YES, protocol, host, port};
  if (!shell::acceptMessage(source, _origin)) return;
  if (![message.body isKindOfClass:[NSString class]]) return;
  NSString* body = message.body;
  std::string link = fromNS(body);
  if (shell::classifyLink(link, *_origin, quorvia::settings::kPortalHost) ==
      shell::LinkKind::none) {
    return;
  }
  NSURL* url = [NSURL URLWithString:toNS(link)];  // the very text that was checked
  if (url != nil) [NSWorkspace.sharedWorkspace openURL:url];
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
  if (!_smoke || _finish.finished()) return;
  [_web callAsyncJavaScript:toNS(shell::kPageCheckScript)
                  arguments:@{}
                    inFrame:nil
             inContentWorld:WKContentWorld.pageWorld
          completionHandler:^(id result, NSError* error) {
            // Only the Boolean true passes: not 1, not "true", not an error.
            BOOL passed = error == nil && result != nil &&
                          CFGetTypeID((__bridge CFTypeRef)result) == CFBooleanGetTypeID() &&
                          [result boolValue];
            [self finish:passed];
          }];
}

- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(WKNavigation*)navigation
                       withError:(NSError*)error {
  if (_smoke) [self finish:NO];
}

@end
