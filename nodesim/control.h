// Steering a running rig: commands from standard input and from a control socket, carried out
// in the rig's own serving loop, and the client that sends one command (vorn-nodesim ctl).
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"
#include "node_model.h"
#include "node_rig.h"
#include "node_server.h"

namespace nodesim {

// One command as typed: "unplug 2 1.5", "set 3 circuit 85", "fault 2 refuse-record,record=5".
struct ControlCommand {
    enum class Verb { Help, List, Unplug, Plug, Set, Fault, Clear };
    Verb verb = Verb::Help;
    int node = 0;                             // 1 to 64; 0 for help and list
    std::chrono::milliseconds back_after{0};  // unplug: back by itself after this; 0: stays out
    Reading reading = Reading::Circuit;       // set
    std::optional<double> value;              // set: the value; nullopt: back to its wave
    Fault fault;                              // fault
};

// Parses one command line (words apart by spaces or tabs). Returns nullopt, and why in
// `error`, for an unknown command, missing or extra words, a bad node number, reading, value,
// time or fault. A node number beyond the rig is found only when the command runs.
[[nodiscard]] std::optional<ControlCommand> ParseControlCommand(std::string_view line,
                                                                std::string& error);

// The commands, one a line: the answer to "help" and part of --help.
[[nodiscard]] std::string ControlHelpText();

// A command's answer: its lines, then a line "ok", or "error: TEXT" when `error` is set.
struct ControlReply {
    std::vector<std::string> lines;
    std::string error;
    [[nodiscard]] std::string Text() const;
};

// The control of a rig: lines from a file descriptor (standard input) and from clients of a
// Unix-domain socket, each carried out on the rig's serving thread as a part of its loop, so
// that it changes the nodes between their steps and needs no lock of its own. Add it to the
// rig with NodeRig::AddPart before the rig runs; it keeps nothing running by itself.
class RigControl : public LoopPart {
public:
    explicit RigControl(NodeRig& rig);
    ~RigControl() override;  // closes its clients and removes its socket file
    RigControl(const RigControl&) = delete;
    RigControl& operator=(const RigControl&) = delete;

    // Listens on `path` (made with mode 0600; a stale socket file is replaced). Returns an
    // empty text on success, otherwise why not. Call before the rig runs.
    [[nodiscard]] std::string OpenSocket(const std::string& path);
    // Reads command lines from `fd` (a terminal, pipe or socket; never made non-blocking, as
    // it is shared) and writes the replies to `replies`. Its end stops the reading only. On a
    // terminal it reads only while its process group is in the foreground. Call before the
    // rig runs.
    void ReadCommands(int fd, std::ostream& replies);

    // Carries out one command line; only on the serving thread (or before the rig runs).
    [[nodiscard]] ControlReply Run(std::string_view line);

    void AddPollFds(std::vector<pollfd>& fds) const override;
    void HandlePolled(std::span<const pollfd> fds) override;
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> NextDue() const override;
    [[nodiscard]] bool HasWork() const override { return false; }

private:
    // Where command lines come from: text arrives, whole lines are taken off.
    struct LineBuffer {
        std::string text;
        bool discarding = false;  // the rest of a line that was too long is dropped
    };
    struct Client {
        LineBuffer in;
        std::string out;       // reply text the socket did not take yet
        bool closing = false;  // the client has ended its side; close once `out` is sent
    };

    template <typename Emit>
    void TakeLines(LineBuffer& buffer, std::string_view data, bool at_end, Emit emit);
    [[nodiscard]] ControlReply Execute(const ControlCommand& command);
    [[nodiscard]] std::string ListLine(int k);
    void AcceptClients();
    void ReadClient(int fd);
    void FlushClient(int fd);
    void CloseClient(int fd);
    void ReadInput();
    void StopInput();

    NodeRig& rig_;
    int listen_fd_ = -1;
    std::string path_;
    std::map<int, Client> clients_;
    int input_fd_ = -1;
    bool input_terminal_ = false;
    std::ostream* replies_ = nullptr;
    LineBuffer input_;
    std::optional<std::chrono::steady_clock::time_point> input_retry_;
};

// vorn-nodesim ctl SOCKET COMMAND...: sends the command (the words after SOCKET, joined by
// spaces) and writes the reply's lines to `out`. Returns 0 when it ends with "ok", 1 when it
// ends with an error (written to `err`), 2 for a usage error or when the simulator cannot be
// reached or does not answer. `args` are the words after "ctl".
[[nodiscard]] int RunControlClient(const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err);

}  // namespace nodesim
