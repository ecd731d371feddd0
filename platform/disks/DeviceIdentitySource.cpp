#include "platform/disks/DeviceIdentitySource.h"

#include <cctype>
#include <fstream>

namespace DeviceIdentitySource {

namespace {

bool readFirstLine(const std::filesystem::path& file, std::string& line) {
  std::ifstream in(file);
  if (!in) return false;
  std::getline(in, line);
  return true;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// udev writes blanks and odd characters of *_ENC values as \xNN.
std::string decodeUdev(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The E: properties of udev's record of a device ("E:ID_MODEL=...").
std::map<std::string, std::string> udevProperties(const std::filesystem::path& udevData,
                                                  const std::filesystem::path& blockEntry) {
  std::map<std::string, std::string> props;
  std::string majorMinor;
  if (!readFirstLine(blockEntry / "dev", majorMinor)) return props;
  std::ifstream in(udevData / ("b" + trim(majorMinor)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("E:", 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    props[line.substr(2, eq - 2)] = line.substr(eq + 1);
  }
  return props;
}

}  // namespace

std::map<std::string, DeviceIdentity> ReadAll(const std::filesystem::path& sysBlockFolder,
                                              const std::filesystem::path& udevDataFolder) {
  std::map<std::string, DeviceIdentity> identities;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sysBlockFolder, ec)) {
    const std::filesystem::path dir = entry.path();
    DeviceIdentity id;
    auto props = udevProperties(udevDataFolder, dir);
    std::string model, vendor, serial;
    if (props.count("ID_MODEL_ENC")) {
      model = decodeUdev(props["ID_MODEL_ENC"]);
    } else if (props.count("ID_MODEL")) {
      model = props["ID_MODEL"];
      for (char& c : model)
        if (c == '_') c = ' ';
    } else {
      readFirstLine(dir / "device" / "model", model);
    }
    readFirstLine(dir / "device" / "vendor", vendor);
    // SCSI-attached disks name their bus ("ATA") as vendor: not worth showing.
    vendor = trim(vendor);
    if (!vendor.empty() && vendor != "ATA" && trim(model).rfind(vendor, 0) != 0) model = vendor + " " + trim(model);
    if (props.count("ID_SERIAL_SHORT")) serial = props["ID_SERIAL_SHORT"];
    else if (!readFirstLine(dir / "device" / "serial", serial)) readFirstLine(dir / "serial", serial);
    id.product = model;
    id.serial = serial;
    id.known = !trim(model).empty() || !trim(serial).empty();
    identities[dir.filename().string()] = id;
  }
  return identities;
}

}  // namespace DeviceIdentitySource
