#include "configfs_gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "functionfs_descriptors.h"
#include "hex.h"
#include "host_modules.h"

namespace {

const std::string kConfigfs = "/sys/kernel/config";
const std::string kGadgets = kConfigfs + "/usb_gadget";
const std::string kName = "usbsim";
const std::string kGadget = kGadgets + "/" + kName;
// The kernel reads the folder name as type and instance, "ffs." plus "usbsim". The FunctionFS
// mount must name the same instance as its source, which is why create() passes kName to mount().
const std::string kFunction = "ffs." + kName;
const std::string kFfsMount = "/run/usbsim-ffs";
const std::string kHeldName = kName + "-held";
const std::string kHeldFunction = "ffs." + kHeldName;
const std::string kHeldMount = "/run/" + kHeldName;

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Writes `text` to the attribute at `path`; false with the reason in `why`.
bool writeAttribute(const std::string& path, const std::string& text, std::string& why) {
    FILE* file = std::fopen(path.c_str(), "w");
    bool written = file != nullptr && std::fputs(text.c_str(), file) >= 0;
    // Saved at once, because the fclose() below may overwrite errno.
    int error = errno;
    // The text is buffered, so the kernel usually sees it, and can refuse the value, only when the
    // file is closed. Without this check a rejected attribute would count as written. An earlier
    // failure keeps its own error.
    if (file != nullptr && std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        why = "cannot write '" + text + "' to " + path + ": " + std::strerror(error);
    }
    return written;
}

bool makeFolder(const std::string& path, std::string& why) {
    // A folder that already exists counts as success.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        why = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// A configfs attribute's number, as the kernel writes it back.
std::string hexAttribute(unsigned value) {
    return "0x" + hex(value, 4);
}

bool ffsMounted(const std::string& folder) {
    std::ifstream mounts("/proc/mounts");
    for (std::string line; std::getline(mounts, line);) {
        // The spaces on both sides make the mount point match as a whole field, so a longer path
        // that merely starts or ends with this folder is not taken for it.
        if (line.find(" " + folder + " functionfs ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whatever of the gadget is there, in the reverse order of its making; true
// when something was.
bool removeGadget() {
    bool found = false;
    std::string ignored;
    if (exists(kGadget + "/UDC")) {
        found = true;
        writeAttribute(kGadget + "/UDC", "\n", ignored);
    }
    for (const std::string& mount : {kFfsMount, kHeldMount}) {
        if (ffsMounted(mount)) {
            found = true;
            umount(mount.c_str());
        }
        if (exists(mount)) {
            found = true;
            rmdir(mount.c_str());
        }
    }
    if (exists(kGadget)) {
        found = true;
        if (DIR* languages = opendir((kGadget + "/strings").c_str())) {
            while (dirent* entry = readdir(languages)) {
                if (entry->d_name[0] != '.') {
                    rmdir((kGadget + "/strings/" + entry->d_name).c_str());
                }
            }
            closedir(languages);
        }
        for (const std::string& function : {kFunction, kHeldFunction}) {
            unlink((kGadget + "/configs/c.1/" + function).c_str());
        }
        rmdir((kGadget + "/configs/c.1").c_str());
        for (const std::string& function : {kFunction, kHeldFunction}) {
            rmdir((kGadget + "/functions/" + function).c_str());
        }
        rmdir(kGadget.c_str());
    }
    return found;
}

// The device's strings as configfs names them, and where the gadget
// framework puts them.
const struct {
    const char* attribute;
    uint8_t index;
} kDeviceStrings[] = {{"manufacturer", 1}, {"product", 2}, {"serialnumber", 3}};

// The longest string a configfs attribute takes (USB_MAX_STRING_LEN), in bytes of UTF-8.
constexpr size_t kMaxStringBytes = 126;

// The text of the string at `key`, as configfs takes it; "" with `why` when it cannot.
bool configfsText(const Descriptors& descriptors, StringKey key, std::string& text, std::string& why) {
    const auto found = descriptors.strings.find(key);
    if (found == descriptors.strings.end()) {
        why = "string " + std::to_string(key.index) + " is not stated in language 0x" + hex(key.languageId, 4) +
              ", and configfs gives the gadget all three of the manufacturer, product and serial number";
        return false;
    }
    if (!stringTextOf(found->second, text) || text.size() > kMaxStringBytes || (!text.empty() && text.back() == '\n')) {
        why = "string " + std::to_string(key.index) + " is no text of at most 126 bytes of UTF-8 that configfs keeps as it is";
        return false;
    }
    return true;
}

std::vector<uint16_t> languagesOf(const Descriptors& descriptors) {
    std::vector<uint16_t> languages;
    for (const auto& string : descriptors.strings) {
        if (string.first.index != 0 &&
            std::find(languages.begin(), languages.end(), string.first.languageId) == languages.end()) {
            languages.push_back(string.first.languageId);
        }
    }
    return languages;
}

}  // namespace

std::string ConfigfsGadget::whyItCannotServe(const Descriptors& descriptors) {
    const usb_device_descriptor device = deviceDescriptorOf(descriptors);
    const uint8_t named[] = {device.iManufacturer, device.iProduct, device.iSerialNumber};
    const std::vector<uint16_t> languages = languagesOf(descriptors);
    if (languages.empty()) {
        return named[0] == 0 && named[1] == 0 && named[2] == 0
                   ? ""
                   : "the device descriptor names strings and none is stated; the gadget's device has strings "
                     "only when configfs gives it some";
    }
    if (languages.size() > 1) {
        return "the gadget serves its strings here in one language, not " + std::to_string(languages.size());
    }
    if (named[0] != 1 || named[1] != 2 || named[2] != 3) {
        return "the gadget framework puts the manufacturer, product and serial number at strings 1, 2 and 3, and "
               "the device descriptor names " + std::to_string(named[0]) + ", " + std::to_string(named[1]) +
               " and " + std::to_string(named[2]);
    }
    for (const auto& string : descriptors.strings) {
        if (string.first.index > 3) {
            return "string " + std::to_string(string.first.index) +
                   " is none of the manufacturer, product and serial number, the strings configfs gives the gadget";
        }
    }
    const uint16_t language = languages.front();
    if (descriptors.strings.at({0, 0}) !=
        std::vector<uint8_t>{4, USB_DT_STRING, static_cast<uint8_t>(language), static_cast<uint8_t>(language >> 8)}) {
        return "the gadget framework makes string 0 from the language of its strings, not as stated";
    }
    for (const auto& string : kDeviceStrings) {
        std::string text;
        std::string why;
        if (!configfsText(descriptors, {string.index, language}, text, why)) {
            return why;
        }
    }
    const usb_config_descriptor configuration = configurationDescriptorOf(descriptors);
    for (const DescriptorInRun& descriptor : descriptorsIn(descriptors.configuration)) {
        if ((descriptor.type() == USB_DT_INTERFACE && descriptor.as<usb_interface_descriptor>().iInterface != 0) ||
            configuration.iConfiguration != 0) {
            return "a configuration's or an interface's string is not one configfs gives the gadget here";
        }
    }
    return "";
}

ConfigfsGadget::~ConfigfsGadget() {
    remove();
}

std::string ConfigfsGadget::ffsFolder() {
    return kFfsMount;
}

bool ConfigfsGadget::isController(const std::string& name, std::string& why) {
    // Read from the listing, not looked up by path: "..", "dummy_udc.0/power"
    // or "../../kernel" lead to files that no controller is.
    bool listed = false;
    std::string first;
    if (DIR* folder = opendir("/sys/class/udc")) {
        while (dirent* entry = readdir(folder)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            listed = listed || name == entry->d_name;
            if (first.empty() || first > entry->d_name) {
                first = entry->d_name;
            }
        }
        closedir(folder);
    }
    if (!listed) {
        why = "no USB device controller '" + name + "' in /sys/class/udc" +
              (first.empty() ? std::string(" (there is none: no UDC driver, or the port is not in peripheral mode)")
                             : " (there is '" + first + "')");
    }
    return listed;
}

bool ConfigfsGadget::create(const Descriptors& descriptors, int heldOutEndpoints, std::string& why) {
    if (geteuid() != 0) {
        why = "serving the device as a gadget needs root (configfs and FunctionFS)";
        return false;
    }
    if (!exists(kGadgets) && (modprobe({"libcomposite"}) != 0 || !exists(kConfigfs))) {
        why = "no configfs gadgets: the kernel module libcomposite (CONFIG_USB_CONFIGFS) cannot be loaded";
        return false;
    }
    if (!exists(kGadgets)) {
        if (mount("none", kConfigfs.c_str(), "configfs", 0, nullptr) != 0) {
            why = "cannot mount configfs on " + kConfigfs + ": " + std::strerror(errno);
            return false;
        }
        mountedConfigfs_ = true;
    }
    if (modprobe({"usb_f_fs"}) != 0) {
        std::fprintf(stderr, "usbsim: modprobe usb_f_fs failed; trying FunctionFS all the same\n");
    }
    if (removeGadget()) {
        std::fprintf(stderr, "usbsim: removed the gadget '%s' and its FunctionFS mount %s that an earlier run left\n",
                     kName.c_str(), kFfsMount.c_str());
    }
    created_ = true;
    const usb_device_descriptor device = deviceDescriptorOf(descriptors);
    const usb_config_descriptor configuration = configurationDescriptorOf(descriptors);
    const std::string config = kGadget + "/configs/c." + std::to_string(configuration.bConfigurationValue);
    const struct {
        const char* name;
        std::string value;
    } attributes[] = {
        {"bcdUSB", hexAttribute(device.bcdUSB)},
        {"bDeviceClass", hexAttribute(device.bDeviceClass)},
        {"bDeviceSubClass", hexAttribute(device.bDeviceSubClass)},
        {"bDeviceProtocol", hexAttribute(device.bDeviceProtocol)},
        {"bMaxPacketSize0", hexAttribute(device.bMaxPacketSize0)},
        {"idVendor", hexAttribute(device.idVendor)},
        {"idProduct", hexAttribute(device.idProduct)},
        {"bcdDevice", hexAttribute(device.bcdDevice)},
        // The device is a full-speed one: on a controller that could go
        // faster the host would otherwise see a high-speed device.
        {"max_speed", "full-speed"},
    };
    bool made = makeFolder(kGadget, why);
    for (const auto& attribute : attributes) {
        made = made && writeAttribute(kGadget + "/" + attribute.name, attribute.value, why);
    }
    // Checked by whyItCannotServe(): each string is there, as text.
    for (uint16_t language : languagesOf(descriptors)) {
        const std::string folder = kGadget + "/strings/0x" + hex(language, 4);
        made = made && makeFolder(folder, why);
        for (const auto& string : kDeviceStrings) {
            std::string text;
            made = made && configfsText(descriptors, {string.index, language}, text, why) &&
                   writeAttribute(folder + "/" + string.attribute, text, why);
        }
    }
    made = made && makeFolder(config, why) &&
           writeAttribute(config + "/bmAttributes", hexAttribute(configuration.bmAttributes), why) &&
           writeAttribute(config + "/MaxPower", std::to_string(configuration.bMaxPower * 2), why) &&
           (heldOutEndpoints <= 0 || holdOutEndpoints(config, heldOutEndpoints, why)) &&
           makeFolder(kGadget + "/functions/" + kFunction, why);
    if (made && symlink((kGadget + "/functions/" + kFunction).c_str(), (config + "/" + kFunction).c_str()) != 0) {
        why = "cannot put the function in " + config + ": " + std::strerror(errno);
        made = false;
    }
    made = made && makeFolder(kFfsMount, why);
    if (made && mount(kName.c_str(), kFfsMount.c_str(), "functionfs", 0, nullptr) != 0) {
        why = "cannot mount FunctionFS on " + kFfsMount + " (is usb_f_fs there, CONFIG_USB_FUNCTIONFS?): " +
              std::strerror(errno);
        made = false;
    }
    if (!made) {
        remove();
    }
    return made;
}

// The function is bound before the device's, in the order of the links in
// the configuration, so it takes the controller's endpoints first.
bool ConfigfsGadget::holdOutEndpoints(const std::string& config, int count, std::string& why) {
    const std::string function = kGadget + "/functions/" + kHeldFunction;
    if (!makeFolder(function, why)) {
        return false;
    }
    if (symlink(function.c_str(), (config + "/" + kHeldFunction).c_str()) != 0) {
        why = "cannot put the function " + kHeldFunction + " in " + config + ": " + std::strerror(errno);
        return false;
    }
    if (!makeFolder(kHeldMount, why)) {
        return false;
    }
    if (mount(kHeldName.c_str(), kHeldMount.c_str(), "functionfs", 0, nullptr) != 0) {
        why = "cannot mount FunctionFS on " + kHeldMount + ": " + std::strerror(errno);
        return false;
    }
    const std::string ep0 = kHeldMount + "/ep0";
    // Stays open after success, because FunctionFS takes the function down when ep0 is closed.
    // remove() closes it.
    heldEp0_ = open(ep0.c_str(), O_RDWR | O_CLOEXEC);
    // FunctionFS expects the descriptors first and the strings second, each block in a single
    // write. On failure nothing is undone here; create() calls remove().
    const std::vector<uint8_t> blocks[] = {functionfsHeldOutEndpoints(count), functionfsStrings()};
    for (const std::vector<uint8_t>& block : blocks) {
        if (heldEp0_ < 0 || write(heldEp0_, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            why = "FunctionFS on " + ep0 + " did not take the descriptors of the function that holds " +
                  std::to_string(count) + " OUT endpoints: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool ConfigfsGadget::bind(const std::string& udc, std::string& why) {
    if (!isController(udc, why)) {
        return false;
    }
    return writeAttribute(kGadget + "/UDC", udc, why);
}

void ConfigfsGadget::unbind() {
    std::string ignored;
    writeAttribute(kGadget + "/UDC", "\n", ignored);
}

void ConfigfsGadget::remove() {
    // An open ep0 keeps the held mount busy, so it is closed before removeGadget() tries to
    // unmount it.
    if (heldEp0_ >= 0) {
        close(heldEp0_);
        heldEp0_ = -1;
    }
    if (created_) {
        removeGadget();
        created_ = false;
    }
    // Comes last because the gadget's folders live inside configfs. The cleared flags make a
    // repeated call, such as the destructor's, do nothing.
    if (mountedConfigfs_) {
        umount(kConfigfs.c_str());
        mountedConfigfs_ = false;
    }
}
