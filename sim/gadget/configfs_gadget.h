// The device's gadget in configfs: the device descriptor's fields, one
// configuration holding the device's FunctionFS function, its FunctionFS
// mounted, and the binding to a device controller (UDC), which is the plug.
// On a controller whose first OUT endpoint is not 1, a second FunctionFS
// function ahead of the device's holds the OUT endpoints before 1.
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
    // unbound, with its FunctionFS mounted at ffsFolder(), and the function
    // that holds `heldOutEndpoints` OUT endpoints if that is more than 0; a
    // gadget an earlier run left is removed first, and said so. False with
    // the reason (what is missing) when it cannot be made; what was made is
    // removed then.
    bool create(const Descriptors& descriptors, int heldOutEndpoints, std::string& why);
    // Why the gadget would not show the host `descriptors` as they are, or
    // "": the gadget framework composes the device's strings from configfs
    // (the manufacturer, product and serial number, at indexes 1, 2 and 3,
    // in the languages of configfs's folders, and string 0 from those), so
    // strings elsewhere, or a device descriptor that names others, cannot be
    // served; nor can a configuration's or interface's string. (The fields
    // it composes from what it knows are its own: bMaxPacketSize0 is the
    // controller's, bNumConfigurations, the configuration's wTotalLength,
    // bNumInterfaces and bConfigurationValue are counted, and FunctionFS
    // numbers the interfaces and endpoints; stated ones that differ are not
    // what the host sees.)
    static std::string whyItCannotServe(const Descriptors& descriptors);
    // Where ep0 and the endpoint files are.
    static std::string ffsFolder();

    // Binds the gadget to `udc` (a name in /sys/class/udc): the host sees
    // the device. Needs the descriptors written on ep0 first.
    bool bind(const std::string& udc, std::string& why);
    void unbind();
    // Undoes create(), bound or not; again is nothing.
    void remove();

    // Whether /sys/class/udc lists `name`, as it names a controller: one
    // entry, never a path through it. False with the reason, and what is
    // there, in `why`.
    static bool isController(const std::string& name, std::string& why);

private:
    bool holdOutEndpoints(const std::string& config, int count, std::string& why);

    bool created_ = false;
    int heldEp0_ = -1;  // open for as long as the gadget is: FunctionFS unbinds it on the last close
    bool mountedConfigfs_ = false;
};

#endif
