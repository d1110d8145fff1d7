// Faults the simulated node can be told to show, and how a reply is reshaped by them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node_frame.h"

namespace nodesim {

enum class FaultKind {
    Silence,          // no reply at all (the request is not acted on)
    Delay,            // the reply comes after `delay`
    CutShort,         // only the first `count` bytes of the reply frame are sent
    WrongEnd,         // the end byte is `value` instead of 0xE7
    WrongAddress,     // the reply frame carries the address `value` instead of 0x58
    WrongEcho,        // the echoed command byte is changed (command + 1)
    Junk,             // `count` junk bytes (never 0x7E) come before the reply frame
    Late,             // the reply comes after `delay`, past the host's time-out
    RefuseRecord,     // a firmware record (`record`, or any) is answered with status `value`
    RefuseConfirm,    // the firmware confirmation is answered with status `value`
    OverLength,       // the reply frame announces `count` (over 599) payload bytes and sends them
    Close,            // the virtual device's connection is closed instead of a reply (unplugged);
                      // with `delay`, the device is gone (no socket to connect to) that long
    ForeignDatagram,  // a datagram from another address (status changed to 7) precedes the reply
    Refuse,           // any matching request is answered with status `value` (not acted on)
    ShortData,        // the reply's data (after echo and status) keeps only its first `count` bytes
    SetData,          // byte `count` of the reply's data (from 0) becomes `value`
};

// One fault rule. It applies to requests that match `command` and `record` (when given), for
// the next `times` of them (0: every one).
struct Fault {
    FaultKind kind = FaultKind::Silence;
    std::optional<std::uint8_t> command;
    std::optional<std::uint16_t> record;  // firmware record number (command 0x41)
    int times = 0;
    std::chrono::milliseconds delay{0};
    std::size_t count = 0;
    std::uint8_t value = 0;
};

// A fault of the kind with its usual parameters filled in.
[[nodiscard]] Fault MakeFault(FaultKind kind);

// The name of a kind as the command line spells it ("silence", "cut-short", ...).
[[nodiscard]] std::string_view FaultName(FaultKind kind);
[[nodiscard]] const std::vector<FaultKind>& AllFaultKinds();

// Parses "KIND[,key=value...]" with keys cmd, record, times, ms, count, value (numbers in
// decimal or 0x hexadecimal). Returns nullopt and an explanation in `error` when malformed.
[[nodiscard]] std::optional<Fault> ParseFault(std::string_view text, std::string* error);

// The rule as ParseFault reads it: the kind and each setting that differs from the kind's
// usual one ("refuse-record,record=5", "silence,cmd=0x03,times=1").
[[nodiscard]] std::string FaultText(const Fault& fault);

// Whether the rule applies to this request payload.
[[nodiscard]] bool Matches(const Fault& fault, const Bytes& request);

// What the faults make of one reply.
struct ReplyPlan {
    bool silent = false;                      // send nothing
    bool close = false;                       // close the connection the request came on
    std::chrono::milliseconds unplug_for{0};  // with close: the device stays away this long
    bool foreign = false;                     // send a datagram from the other address first
    bool act = true;                          // let the node act on the request
    std::optional<std::uint8_t> status;       // refusal status that replaces the node's answer
    std::chrono::milliseconds delay{0};
    std::optional<std::size_t> cut;  // frame bytes kept
    std::optional<std::uint8_t> end_byte;
    std::optional<std::uint8_t> address;
    bool wrong_echo = false;
    std::size_t junk = 0;
    std::optional<std::size_t> announced;                        // over-length announcement
    std::optional<std::size_t> data_kept;                        // short-data: data bytes kept
    std::vector<std::pair<std::size_t, std::uint8_t>> data_set;  // set-data: index, value
};

// Applies every matching rule of `faults` (in order) to the request, counting down their uses
// and removing used-up rules.
[[nodiscard]] ReplyPlan PlanReply(std::vector<Fault>& faults, const Bytes& request);

// The bytes of the reply frame shaped by the plan (for the node's reply payload).
[[nodiscard]] Bytes ShapeReply(const ReplyPlan& plan, Bytes payload);

}  // namespace nodesim
