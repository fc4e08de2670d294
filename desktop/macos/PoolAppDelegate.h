// The macOS app's one delegate: application, navigation and script-message delegate at once.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

@interface PoolAppDelegate
    : NSObject <NSApplicationDelegate, WKNavigationDelegate, WKScriptMessageHandler>
@end
