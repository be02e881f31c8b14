// Whether a client of an umockdev ioctl handler is still there.
//
// umockdev 0.17 never emits "client-vanished", and when a client dies while
// its reply is being written (a reader killed inside its busy reap loop),
// it leaves the connection open and `connected` true for ever. The
// connection itself knows better: its peer has hung up.
#ifndef SIM_UMOCKDEV_CLIENT_H
#define SIM_UMOCKDEV_CLIENT_H

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

// True once the client's process has closed its end. Call it on umockdev's
// thread (in a handler of `handler`), where umockdev closes connections.
bool umockdevClientHasGone(UMockdevIoctlClient* client, UMockdevIoctlBase* handler);

// Closes our end of a client that has gone, which umockdev may never do.
void closeGoneUmockdevClient(UMockdevIoctlClient* client, UMockdevIoctlBase* handler);

#endif
