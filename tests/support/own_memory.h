// A block of this process's own memory as a usbfs request's argument
// (UsbfsMemory, usbfs_host.h), for the tests and the fuzz target that answer
// their own requests without umockdev: pointers in it are this process's
// pointers.
#ifndef TESTS_OWN_MEMORY_H
#define TESTS_OWN_MEMORY_H

#include <cstring>
#include <memory>

#include "usbfs_host.h"

class OwnMemory : public UsbfsMemory {
public:
    OwnMemory(void* bytes, size_t size) : bytes_(static_cast<uint8_t*>(bytes)), size_(size) {}
    uint8_t* bytes() override { return bytes_; }
    size_t size() const override { return size_; }
    unsigned long address() const override { return reinterpret_cast<unsigned long>(bytes_); }
    // A null pointer reads as a client that has gone: there is nothing to read.
    std::unique_ptr<UsbfsMemory> follow(size_t offset, size_t length) override {
        void* pointer = nullptr;
        if (offset + sizeof pointer > size_) {
            return nullptr;
        }
        std::memcpy(&pointer, bytes_ + offset, sizeof pointer);
        return pointer == nullptr ? nullptr : std::make_unique<OwnMemory>(pointer, length);
    }
    void pointAt(size_t offset, UsbfsMemory& target) override {
        void* pointer = target.bytes();
        if (offset + sizeof pointer <= size_) {
            std::memcpy(bytes_ + offset, &pointer, sizeof pointer);
        }
    }

private:
    uint8_t* bytes_;
    size_t size_;
};

#endif
