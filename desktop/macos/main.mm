// The macOS app Quorvia: one window that shows the connector's control page.
#import <Cocoa/Cocoa.h>

#import "desktop/macos/PoolAppDelegate.h"

// NSApplication holds its delegate weakly; the process keeps the one instance for its life.
static PoolAppDelegate* gDelegate;

int main(int, const char*[]) {
  @autoreleasepool {
    NSApplication* app = [NSApplication sharedApplication];
    gDelegate = [[PoolAppDelegate alloc] init];
    app.delegate = gDelegate;
    [app run];  // returns only when the process ends
  }
  return 0;
}
