// NODE_Status: a node's maker, serial and model, and whether newer firmware is known for it.
#pragma once

#include <cstdint>
#include <string>

namespace kelt {

class COM_Node;

// The status probe of one node, made by COM_Node::Status(). Probe reads the node's identity,
// records "DeviceModel" and "DeviceMaker" in the settings and compares the node's firmware with
// the latest version recorded for its model ("FW-<maker>-<model>-LV", else "-MV", else 0.0.0).
// Failures follow the handling pattern under "NODE_Status.ProbeStatus" / ".ProbeUpdates"; a
// missing reply offers Retry and Cancel ("Checking Status"), Cancel raises 0x1201.
class NODE_Status {
public:
    void Use(COM_Node& node) { node_ = &node; }

    // Reads the node's status and checks for updates; `reset` also lifts a Hush.
    void Probe(bool reset);
    // Newer firmware is known and not silenced.
    [[nodiscard]] bool Updates() const { return update_ && !hush_; }
    // Silences Updates until the next Probe(true).
    void Hush() { hush_ = true; }
    // Clears the update flag (and the factory flag).
    void Bypass() {
        update_ = false;
        factory_ = false;
    }
    [[nodiscard]] bool Factory() const { return factory_; }

    // What the last probe read.
    [[nodiscard]] std::int32_t MakerCode() const { return maker_; }
    [[nodiscard]] std::int32_t SerialNumber() const { return serial_; }
    [[nodiscard]] std::int32_t ModelNumber() const { return model_; }

    [[nodiscard]] static std::string DataClass() { return "NODE_Status"; }

private:
    void ProbeStatus();
    void ProbeUpdates();
    COM_Node& Node() const;

    COM_Node* node_ = nullptr;
    std::int32_t maker_ = 0;
    std::int32_t serial_ = 0;
    std::int32_t model_ = 0;
    bool update_ = false;
    bool hush_ = false;
    bool factory_ = false;
};

// A whole number in text form as the probe reads serial numbers: blanks around it allowed, an
// optional sign; anything else raises error 13 (type mismatch), a value beyond 32 bits error 6.
[[nodiscard]] std::int32_t WholeNumber(const std::string& text);

// True when the version text `node` is older than `latest` in its first three parts (compared
// as whole numbers; a missing or empty part counts as 0).
[[nodiscard]] bool IsOlderVersion(const std::string& node, const std::string& latest);

}  // namespace kelt
