// The device's gadget in configfs: the device descriptor's fields, one
// configuration holding one FunctionFS function, its FunctionFS mounted, and
// the binding to a device controller (UDC), which is the plug.
//
// One gadget of a fixed name, so that a run can find and remove what a
// killed one left. Needs root, configfs and the modules libcomposite and
// usb_f_fs.
#ifndef GADGET_CONFIGFS_GADGET_H
#define GADGET_CONFIGFS_GADGET_H

#include <string>

#include "descriptors.h"

class ConfigfsGadget {
public:
    ConfigfsGadget() = default;
    ~ConfigfsGadget();
    ConfigfsGadget(const ConfigfsGadget&) = delete;
    ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

    // Makes the gadget from the device and configuration descriptors,
    // unbound, with its FunctionFS mounted at ffsFolder(); a gadget an
    // earlier run left is removed first, and said so. False with the reason
    // (what is missing) when it cannot be made; what was made is removed then.
    bool create(const Descriptors& descriptors, std::string& why);
    // Where ep0 and the endpoint files are.
    static std::string ffsFolder();

    // Binds the gadget to `udc` (a name in /sys/class/udc): the host sees
    // the device. Needs the descriptors written on ep0 first.
    bool bind(const std::string& udc, std::string& why);
    void unbind();
    // Undoes create(), bound or not; again is nothing.
    void remove();

    // The first UDC in /sys/class/udc; empty when there is none.
    static std::string firstUdc();

private:
    bool created_ = false;
    bool mountedConfigfs_ = false;
};

#endif
