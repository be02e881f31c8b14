#include "umockdev_client.h"

#include <gio/gio.h>
#include <poll.h>
#include <umockdev.h>

namespace {

// A client that hung up while one of its requests waits with us must be
// told apart from one that waits, and only its socket tells: umockdev's
// public API offers umockdev_ioctl_client_get_connected() (checked first)
// but no way to reach the socket. So it is taken from the client's private
// part, where umockdev (0.17, Debian 12) keeps it right after the handler
// it belongs to. A umockdev that lays that struct out otherwise breaks only
// this check: the handler is then not found where expected, the answer is
// null rather than a wild pointer, and a gone client is seen as waiting.
GIOStream* connectionOf(UMockdevIoctlClient* client, UMockdevIoctlBase* handler) {
    struct Private {
        UMockdevIoctlBase* handler;
        GIOStream* stream;
    };
    auto* priv = reinterpret_cast<Private*>(client->priv);
    if (priv == nullptr || priv->handler != handler || !G_IS_SOCKET_CONNECTION(priv->stream)) {
        return nullptr;
    }
    return priv->stream;
}

}  // namespace

bool umockdevClientHasGone(UMockdevIoctlClient* client, UMockdevIoctlBase* handler) {
    if (!umockdev_ioctl_client_get_connected(client)) {
        return true;
    }
    GIOStream* stream = connectionOf(client, handler);
    if (stream == nullptr) {
        return false;
    }
    pollfd connection{g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream))), POLLRDHUP, 0};
    return poll(&connection, 1, 0) == 1 && (connection.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void closeGoneUmockdevClient(UMockdevIoctlClient* client, UMockdevIoctlBase* handler) {
    GIOStream* stream = connectionOf(client, handler);
    if (stream != nullptr && !g_io_stream_is_closed(stream)) {
        g_io_stream_close(stream, nullptr, nullptr);
    }
}
