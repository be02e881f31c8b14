// Preloaded into a program under test to make the platform fail on request:
//   PLATFORM_FAULT=libusb_init    libusb_init fails with LIBUSB_ERROR_OTHER
//   PLATFORM_FAULT=thread_start   every thread start after libusb_init fails
//                                 with EAGAIN (libusb's own threads still start)
#include <dlfcn.h>
#include <libusb.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> libusbReady{false};

bool faultIs(const char* name) {
    const char* fault = std::getenv("PLATFORM_FAULT");
    return fault != nullptr && std::strcmp(fault, name) == 0;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int libusb_init(libusb_context** context) {
    if (faultIs("libusb_init")) {
        return LIBUSB_ERROR_OTHER;
    }
    static auto real = next<int (*)(libusb_context**)>("libusb_init");
    int result = real(context);
    libusbReady = true;
    return result;
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    if (libusbReady && faultIs("thread_start")) {
        return EAGAIN;
    }
    static auto real =
        next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
    return real(thread, attr, start, arg);
}
