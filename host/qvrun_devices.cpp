// qvrun devices: the device types a plug-in serves and their status documents.

#include "qv_async_runtime_base.h"
#include "qv_host_version.h"
#include "qv_plugin_loader.h"
#include "qvrun_commands.h"
#include "qvrun_discovery.h"
#include "qvrun_trace_session.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <vector>

namespace QV::Host {
namespace {

/// The flag word in hexadecimal, with the bits set in words: "0x0 (none)", "0x5 (bits 0, 2)".
std::string flagsText(uint64_t flags) {
    std::ostringstream text;
    text << "0x" << std::hex << flags << std::dec;
    if (flags == 0) {
        text << " (none)";
        return text.str();
    }
    const char* separator = std::has_single_bit(flags) ? " (bit " : " (bits ";
    for (int bit = 0; bit < 64; ++bit) {
        if ((flags >> bit) & 1U) {
            text << separator << bit;
            separator = ", ";
        }
    }
    text << ")";
    return text.str();
}

/// One unit as the table shows it: its index, the card it is on and the SDK.
struct UnitRow {
    nlohmann::json index;
    std::string card = "?";
    std::string sdk = "?";
    /// False for a unit the plug-in has taken out of rotation ("InRotation": false).
    bool inRotation = true;
};

/// The units of a status document of the Metis form (an array of objects with "@Index", the
/// card name on each card's first unit and "SDKVersion" once, for the whole device type), each
/// with its card and the SDK filled in; nothing for a document of another form.
std::optional<std::vector<UnitRow>> unitRows(const nlohmann::json& status) {
    const bool tabular =
        status.is_array() && std::all_of(status.begin(), status.end(), [](auto& unit) {
            return unit.is_object() && unit.contains("@Index");
        });
    if (!tabular) {
        return std::nullopt;
    }
    std::string sdk = "?";
    for (const auto& unit : status) {
        if (unit.contains("SDKVersion") && unit.at("SDKVersion").is_string()) {
            sdk = unit.at("SDKVersion").get<std::string>();
            break;
        }
    }
    std::vector<UnitRow> rows;
    std::string card = "?";
    for (const auto& unit : status) {
        if (unit.contains("DeviceName") && unit.at("DeviceName").is_string()) {
            card = unit.at("DeviceName").get<std::string>();
        }
        const bool inRotation = !(unit.contains("InRotation") && unit.at("InRotation") == false);
        rows.push_back({unit.at("@Index"), card, sdk, inRotation});
    }
    return rows;
}

/// The status document as a table of units when it has the Metis form; otherwise the document
/// itself. Every unit row shows its card and the SDK.
void printStatus(std::ostream& out, const nlohmann::json& status) {
    const auto rows = unitRows(status);
    if (!rows) {
        out << "  " << status.dump(2) << "\n";
        return;
    }
    out << "  " << std::left << std::setw(6) << "UNIT" << std::setw(24) << "CARD"
        << "SDK\n";
    for (const UnitRow& row : *rows) {
        out << "  " << std::left << std::setw(6) << row.index.dump() << std::setw(24) << row.card
            << row.sdk << (row.inRotation ? "" : "  (out of rotation: its device keeps failing)")
            << "\n";
    }
}

/// Every unit of each device type with the same fields, "index", "card" and "sdk", where the
/// status document names the card on a card's first unit and the SDK on unit 0 only; null for a
/// type whose document has another form.
nlohmann::json unitsJson(const nlohmann::json& statuses) {
    nlohmann::json units = nlohmann::json::object();
    for (const auto& [deviceName, status] : statuses.items()) {
        const auto rows = unitRows(status);
        if (!rows) {
            units[deviceName] = nullptr;
            continue;
        }
        nlohmann::json list = nlohmann::json::array();
        for (const UnitRow& row : *rows) {
            list.push_back({{"index", row.index},
                            {"card", row.card},
                            {"sdk", row.sdk},
                            {"in_rotation", row.inRotation}});
        }
        units[deviceName] = list;
    }
    return units;
}

}  // namespace

std::string resolvePluginPath(const std::string& option) {
    if (option != "sim" && option != "hw") {
        return option;
    }
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path folder = error ? std::filesystem::path(".") : program.parent_path();
    const char* file = option == "sim" ? "libqv_axelera_sim.so" : "libqv_axelera.so";
    // The build tree keeps the plug-ins in lib/; an installation in its plug-in folder.
    const std::filesystem::path built = folder.parent_path() / "lib" / file;
    if (std::filesystem::exists(built, error)) {
        return built.lexically_normal().string();
    }
    return (folder.parent_path() / kInstalledPluginFolder / file).lexically_normal().string();
}

int runDevicesCommand(const DevicesOptions& options, std::ostream& out) {
    const PluginLibrary plugin(resolvePluginPath(options.plugin));
    // With --json the report is the whole of standard output: the plug-in's JSON trace lines,
    // when the user's configuration sends them there, are kept off it (as for run and bench).
    const TraceSession traceLinesOffStdout(TraceRunOptions{}, plugin, options.json);
    const std::optional<AxeleraPlatform> platform = platformOfPluginFile(plugin.path());
    const auto discovery = [&] {
        return checkDiscovery(std::filesystem::path(plugin.path()).filename().string(), *platform);
    };
    std::vector<RuntimeDeviceType> types;
    try {
        types = plugin.deviceTypes();
    } catch (const std::exception&) {
        // The error itself is reported by the caller; what discovery looked at comes first.
        if (!options.json && platform) {
            out << "Plug-in: " << plugin.path() << "\n"
                << "Device discovery failed.\n";
            printDiscovery(out, discovery());
        }
        throw;
    }
    nlohmann::json statuses = nlohmann::json::object();
    for (const auto& type : types) {
        statuses[type.deviceName] =
            nlohmann::json::parse(plugin.deviceStatus(type.deviceName).view());
    }

    if (options.json) {
        nlohmann::json document = {{"plugin", plugin.path()},
                                   {"device_types", nlohmann::json::array()},
                                   {"status", statuses},
                                   {"units", unitsJson(statuses)}};
        for (const auto& type : types) {
            document["device_types"].push_back({{"runtimeName", type.runtimeName},
                                                {"deviceName", type.deviceName},
                                                {"count", type.count},
                                                {"flags", type.flags}});
        }
        if (types.empty() && platform) {
            document["discovery"] = discoveryJson(discovery());
        }
        out << document.dump(2) << "\n";
        return kExitSuccess;
    }

    out << "Plug-in: " << plugin.path() << "\n";
    if (types.empty()) {
        out << "No device types: the plug-in found no card.\n";
        if (platform) {
            printDiscovery(out, discovery());
        } else {
            out << "  qvrun knows what libqv_axelera.so and libqv_axelera_sim.so look at; this "
                   "plug-in file is neither.\n";
        }
        return kExitSuccess;
    }
    out << "  " << std::left << std::setw(10) << "RUNTIME" << std::setw(10) << "DEVICE"
        << std::setw(7) << "UNITS"
        << "FLAGS\n";
    for (const auto& type : types) {
        out << "  " << std::left << std::setw(10) << type.runtimeName << std::setw(10)
            << type.deviceName << std::setw(7) << type.count << flagsText(type.flags) << "\n";
    }
    out << "  UNITS: one per card core, four per card. FLAGS: the device type's flag word; the "
           "plug-in sets bits 0, 1 and 2 on every type it hands out, and no bit says more.\n";
    for (const auto& type : types) {
        out << "Status of " << type.deviceName << ":\n";
        printStatus(out, statuses.at(type.deviceName));
    }
    return kExitSuccess;
}

}  // namespace QV::Host
