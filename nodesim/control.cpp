// The rig's control: parsing command lines, carrying them out on the nodes, serving them from
// standard input and a control socket in the rig's loop, and the one-command client.
#include "control.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace nodesim {
namespace {

using Clock = std::chrono::steady_clock;

// TakeLines answers a longer line with an error and drops it whole, also when it arrives in
// pieces.
constexpr std::size_t kMaxLine = 4096;                    // a command line longer is refused
// FlushClient closes a client once more than this, 1 MiB, of its reply text waits unsent.
constexpr std::size_t kMaxUnsent = std::size_t{1} << 20;  // reply text a client may leave unread
// The upper bound for 'unplug K SECONDS', one day in seconds.
constexpr double kMaxAwaySeconds = 86400.0;
// How long input from a terminal in the background stays out of the poll before it is tried again.
constexpr auto kTerminalRetry = std::chrono::seconds(1);
// How long 'ctl' waits for the whole answer, counted from after the command was sent.
constexpr auto kClientWait = std::chrono::seconds(10);

// Splits on spaces, tabs and CRs, dropping empty words: "  set 2\tfan1 40\r" gives "set", "2",
// "fan1", "40". The views point into line, which must outlive them; a blank line gives no words,
// which callers take as no command.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

std::optional<double> ParseDecimal(std::string_view text) {
    double value = 0.0;
    // Fixed format takes no exponent, so "1e3" stops after "1" and fails the end check below; a
    // leading minus is accepted, a plus sign is not.
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    // The whole text must be the number, empty text is refused, and isfinite keeps out "inf" and
    // "nan", which from_chars accepts in any format.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// The readings' names, comma-separated, for the error on an unknown reading.
std::string ReadingNames() {
    std::string names;
    for (const auto& facts : AllReadings()) {
        names += (names.empty() ? "" : ", ") + std::string(facts.name);
    }
    return names;
}

// A label as one line: quotes, backslashes and control characters escaped.
std::string Quoted(const std::string& text) {
    // The text a"b followed by a newline comes out as "a\"b\x0A"; bytes from 0x80 up pass
    // unchanged.
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string SecondsText(std::chrono::milliseconds ms) {
    char text[32];
    // %g drops trailing zeros: 1500 ms gives "1.5 s", 2000 ms gives "2 s".
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return text;
}

// "back in N s", N rounded up, for a time still to come.
std::string BackIn(Clock::time_point at) {
    // Rounded up so that 1.2 s left shows as 2, never 0 while time remains; a time already past
    // shows 0.
    const auto left = std::chrono::ceil<std::chrono::seconds>(at - Clock::now()).count();
    return "back in " + std::to_string(std::max<long long>(left, 0)) + " s";
}

// Whether reading the terminal `fd` is this process's turn: its group is in the foreground,
// or the terminal is not the controlling one (no job control applies then).
bool TerminalIsOurs(int fd) {
    const pid_t foreground = ::tcgetpgrp(fd);
    return foreground == -1 || foreground == ::getpgrp();
}

}  // namespace

// On failure returns nothing and puts the message into error, which is left as it was on success.
// Only the words' shape and ranges are checked: whether node K exists in this rig is left to
// Execute.
std::optional<ControlCommand> ParseControlCommand(std::string_view line, std::string& error) {
    const auto words = Words(line);
    if (words.empty()) {
        error = "no command; 'help' lists the commands";
        return std::nullopt;
    }
    struct Form {
        std::string_view name;
        ControlCommand::Verb verb;
        std::size_t min_words;  // with the command's own name
        std::size_t max_words;
        const char* usage;
    };
    // Word counts include the command's name: "unplug 3" has 2 words and "unplug 3 1.5" has 3, so
    // unplug takes 2 to 3.
    static constexpr std::array<Form, 7> kForms{{
        {"help", ControlCommand::Verb::Help, 1, 1, "help"},
        {"list", ControlCommand::Verb::List, 1, 1, "list"},
        {"unplug", ControlCommand::Verb::Unplug, 2, 3, "unplug K [SECONDS]"},
        {"plug", ControlCommand::Verb::Plug, 2, 2, "plug K"},
        {"set", ControlCommand::Verb::Set, 4, 4, "set K READING VALUE|wave"},
        {"fault", ControlCommand::Verb::Fault, 3, 3, "fault K KIND[,key=value...]"},
        {"clear", ControlCommand::Verb::Clear, 2, 2, "clear K"},
    }};
    const auto form = std::find_if(kForms.begin(), kForms.end(),
                                   [&](const Form& f) { return f.name == words[0]; });
    if (form == kForms.end()) {
        error = "unknown command '" + std::string(words[0]) + "'; 'help' lists the commands";
        return std::nullopt;
    }
    if (words.size() < form->min_words || words.size() > form->max_words) {
        error = std::string("usage: ") + form->usage;
        return std::nullopt;
    }
    ControlCommand command;
    command.verb = form->verb;
    // Every form with at least two words names a node as its second word.
    if (form->min_words >= 2) {
        const std::string_view k = words[1];
        int node = 0;
        const auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), node);
        // from_chars takes no plus sign or blanks and must use the whole word, so "+3" and "3x"
        // fail; 1 to 64 holds here whatever the rig's size.
        if (ec != std::errc{} || end != k.data() + k.size() || node < 1 || node > 64) {
            error = "'" + std::string(k) + "' is not a node number (1 to 64)";
            return std::nullopt;
        }
        command.node = node;
    }
    switch (command.verb) {
        case ControlCommand::Verb::Unplug:
            if (words.size() == 3) {
                const auto seconds = ParseDecimal(words[2]);
                if (!seconds || *seconds <= 0.0 || *seconds > kMaxAwaySeconds) {
                    error = "'" + std::string(words[2]) +
                            "' is not a time in seconds (above 0, at most 86400)";
                    return std::nullopt;
                }
                // Rounded up to whole milliseconds so that a small positive time never becomes 0,
                // which Execute treats as no return time: 0.0004 s is 0.4 ms, stored as 1 ms; 1.5
                // s gives 1500 ms.
                command.back_after = std::chrono::milliseconds(
                    static_cast<std::int64_t>(std::ceil(*seconds * 1000.0)));
            }
            break;
        case ControlCommand::Verb::Set: {
            const auto reading = ParseReading(words[2]);
            if (!reading) {
                error = "unknown reading '" + std::string(words[2]) + "' (" + ReadingNames() + ")";
                return std::nullopt;
            }
            command.reading = *reading;
            // 'wave' leaves value empty, which Execute reports as following the wave.
            if (words[3] != "wave") {
                const auto value = ParseDecimal(words[3]);
                if (!value) {
                    error = "'" + std::string(words[3]) + "' is neither a number nor 'wave'";
                    return std::nullopt;
                }
                // CheckReadingValue returns an empty text when it accepts the value for that
                // reading, else the message given back as the error.
                if (auto why = CheckReadingValue(*reading, *value); !why.empty()) {
                    error = why;
                    return std::nullopt;
                }
                command.value = *value;
            }
            break;
        }
        case ControlCommand::Verb::Fault: {
            std::string why;
            const auto fault = ParseFault(words[2], &why);
            if (!fault) {
                error = "bad fault '" + std::string(words[2]) + "': " + why;
                return std::nullopt;
            }
            command.fault = *fault;
            break;
        }
        default:
            break;
    }
    return command;
}

// Every line ends in a newline, which the Help case in Execute needs to stop splitting; the ctl
// client prints the same text after its usage.
std::string ControlHelpText() {
    return "unplug K [SECONDS]   node K is unplugged: its socket file goes, its connections\n"
           "                     close, UDP requests are ignored; with SECONDS it is back\n"
           "                     by itself after that time\n"
           "plug K               node K is plugged in again\n"
           "set K READING VALUE  node K reports VALUE for READING until 'clear K', in the\n"
           "                     reading's unit (degrees C, V, A, %, rpm); READING is one\n"
           "                     of circuit, outside, inside, aux, fan1, fan2, fan3, fan4,\n"
           "                     mains, current, humidity, humidity-aux\n"
           "set K READING wave   READING follows its slow wave again\n"
           "fault K KIND[,...]   adds a fault, written as for --fault:\n"
           "                     fault 2 refuse-record,record=5\n"
           "clear K              removes node K's faults and pinned readings\n"
           "list                 one line a node: model, serial, label, firmware, plugged\n"
           "                     in or not, pinned readings, faults, requests received\n"
           "help                 these lines\n";
}

// The reply's lines, then always one closing line, "ok" or "error: TEXT", which is how
// RunControlClient knows the answer is complete: lines {"a"} with no error give "a\nok\n".
std::string ControlReply::Text() const {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text + (error.empty() ? std::string("ok") : "error: " + error) + "\n";
}

// Keeps a reference, so the rig must outlive the control.
RigControl::RigControl(NodeRig& rig) : rig_(rig) {}

// Closes every client and the listening socket and removes its file; the input descriptor from
// ReadCommands is not closed here.
RigControl::~RigControl() {
    for (const auto& [fd, client] : clients_) {
        ::close(fd);
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
}

// Returns an empty text on success, else the reason from ListenOnUnixSocket. A failure leaves any
// earlier listening socket in use; success replaces it, closing it and removing its file.
std::string RigControl::OpenSocket(const std::string& path) {
    // Made with mode 0600 from the start: whoever may connect may unplug the nodes.
    const mode_t old_mask = ::umask(0177);
    int fd = -1;
    // Runs under the mask 0177, so 0777 & ~0177 leaves mode 0600; the old mask comes back right
    // after, on success or failure.
    std::string why = ListenOnUnixSocket(path, fd);
    ::umask(old_mask);
    if (!why.empty()) {
        return why;
    }
    // The new socket is already open before the old one goes.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    listen_fd_ = fd;
    path_ = path;
    return {};
}

// Records the descriptor without owning it: nothing here closes it. replies must outlive the
// control, since every reply to this input is written there.
void RigControl::ReadCommands(int fd, std::ostream& replies) {
    input_fd_ = fd;
    // Only a terminal gets the foreground checks in ReadInput and the notice in StopInput.
    input_terminal_ = ::isatty(fd) == 1;
    replies_ = &replies;
}

// A parse error becomes a reply with no lines and that error, so the caller writes a closing
// "error: ..." line either way.
ControlReply RigControl::Run(std::string_view line) {
    std::string why;
    const auto command = ParseControlCommand(line, why);
    if (!command) {
        return ControlReply{{}, why};
    }
    return Execute(*command);
}

ControlReply RigControl::Execute(const ControlCommand& command) {
    using Verb = ControlCommand::Verb;
    ControlReply reply;
    const int nodes = static_cast<int>(rig_.size());
    // For example 'plug 5' on a rig of 3 nodes gives "no node 5: the rig has nodes 1 to 3".
    if (command.node > nodes) {
        reply.error = "no node " + std::to_string(command.node) +
                      (nodes == 1 ? ": this simulator has node 1 only"
                                  : ": the rig has nodes 1 to " + std::to_string(nodes));
        return reply;
    }
    const std::string who = "node " + std::to_string(command.node) + ": ";
    NodeServer* node =
        command.node > 0 ? &rig_.node(static_cast<std::size_t>(command.node - 1)) : nullptr;
    switch (command.verb) {
        case Verb::Help: {
            const std::string text = ControlHelpText();
            std::size_t at = 0;
            while (at < text.size()) {
                const std::size_t nl = text.find('\n', at);
                // Relies on the help text ending in a newline: the last find lands on its final
                // character, at becomes text.size(), and no empty line is added.
                reply.lines.push_back(text.substr(at, nl - at));
                at = nl + 1;
            }
            break;
        }
        case Verb::List:
            for (int k = 1; k <= nodes; ++k) {
                reply.lines.push_back(ListLine(k));
            }
            break;
        case Verb::Unplug:
            // The reply names the return time only when back_after is positive.
            node->PullOut(command.back_after);
            reply.lines.push_back(who + "unplugged" +
                                  (command.back_after.count() > 0
                                       ? ", back in " + SecondsText(command.back_after)
                                       : std::string()));
            break;
        case Verb::Plug: {
            // Read before PlugIn changes it, so the reply can tell a node that was out, or whose
            // device was away, from one already plugged in.
            const bool was_out = node->pulled_out() || !node->device_present();
            if (auto why = node->PlugIn(); !why.empty()) {
                reply.error = who + "cannot make its virtual device again: " + why;
                break;
            }
            reply.lines.push_back(who + (was_out ? "plugged in" : "plugged in already"));
            break;
        }
        case Verb::Set: {
            std::string why;
            // Pin gives back an empty text on success, else the reason, which becomes the error.
            node->WithNode([&](NodeModel& n) { why = n.Pin(command.reading, command.value); });
            if (!why.empty()) {
                reply.error = who + why;
                break;
            }
            const std::string name = FactsOf(command.reading).name;
            reply.lines.push_back(who + name + " " +
                                  (command.value ? ReadingText(command.reading, *command.value)
                                                 : std::string("follows its wave")));
            break;
        }
        case Verb::Fault:
            node->AddFault(command.fault);
            reply.lines.push_back(who + "fault " + FaultText(command.fault));
            break;
        case Verb::Clear:
            node->ClearFaults();
            // Both kinds of change are undone: the faults, then every pinned reading.
            node->WithNode([](NodeModel& n) { n.UnpinAll(); });
            reply.lines.push_back(who + "no faults, readings on their waves");
            break;
    }
    return reply;
}

// One line for node K, numbered from 1, such as "node 2: MODEL; serial ...; label "..."; firmware
// ... (build N); plugged in; pinned none; faults none; requests 0". The model's parts are read
// inside WithNode; faults and the request count after it.
std::string RigControl::ListLine(int k) {
    NodeServer& node = rig_.node(static_cast<std::size_t>(k - 1));
    std::string line = "node " + std::to_string(k) + ": ";
    node.WithNode([&](NodeModel& n) {
        line += std::string(FactsOf(n.config().model).name) + "; serial " + n.config().serial +
                "; label " + Quoted(n.label()) + "; firmware " + n.FirmwareRevision() + " (build " +
                std::to_string(n.FirmwareBuild()) + "); ";
        if (node.pulled_out()) {
            line += "unplugged";
        } else if (!node.device_present()) {
            line += "device away";  // a close fault with ms=N, or a failed replug
        } else {
            line += "plugged in";
        }
        // A pending return time is shown after the node's state, whichever state that is.
        if (const auto back = node.back_at()) {
            line += " (" + BackIn(*back) + ")";
        }
        std::string pins;
        // Pinned readings come in the order AllReadings gives, not the map's order.
        for (const auto& facts : AllReadings()) {
            if (const auto it = n.pinned().find(facts.reading); it != n.pinned().end()) {
                pins += (pins.empty() ? "" : ", ") + std::string(facts.name) + " " +
                        ReadingText(facts.reading, it->second);
            }
        }
        line += "; pinned " + (pins.empty() ? std::string("none") : pins);
    });
    std::string faults;
    for (const auto& fault : node.Faults()) {
        faults += (faults.empty() ? "" : " ") + FaultText(fault);
    }
    line += "; faults " + (faults.empty() ? std::string("none") : faults);
    line += "; requests " + std::to_string(node.requests_received());
    return line;
}

// Cuts data into lines, runs each through Run and hands its reply to emit; buffer keeps a line's
// start between calls, so "list\nhel" runs list and keeps "hel", and a following "p\n" runs help.
template <typename Emit>
void RigControl::TakeLines(LineBuffer& buffer, std::string_view data, bool at_end, Emit emit) {
    while (!data.empty()) {
        const std::size_t nl = data.find('\n');
        const std::string_view piece = data.substr(0, nl);
        // While discarding, the pieces of an over-long line are not kept.
        if (!buffer.discarding) {
            buffer.text.append(piece);
        }
        if (nl == std::string_view::npos) {
            // A line still without its newline that has passed kMaxLine is answered once and then
            // discarded up to its newline, so the memory it takes stays bounded.
            if (buffer.text.size() > kMaxLine) {
                buffer.text.clear();
                buffer.discarding = true;
                emit(ControlReply{{}, "the command line is too long"});
            }
            break;
        }
        data.remove_prefix(nl + 1);
        // The newline ends a discarded line: it gets no second reply and the next line is read
        // normally.
        const bool dropped = buffer.discarding;
        buffer.discarding = false;
        std::string line;
        line.swap(buffer.text);
        if (dropped) {
            continue;
        }
        // A line that arrives whole in one chunk never met the check above, so its length is
        // checked here.
        if (line.size() > kMaxLine) {
            emit(ControlReply{{}, "the command line is too long"});
        } else if (!Words(line).empty()) {  // blank lines get no reply
            emit(Run(line));
        }
    }
    // At the end of input a last line without a newline still runs, unless it was being discarded;
    // the call at the end has empty data, so the loop above did nothing.
    if (at_end && !buffer.discarding && !Words(buffer.text).empty()) {
        std::string line;
        line.swap(buffer.text);
        emit(Run(line));  // the last line without its newline
    }
}

// Input is left out while input_retry_ is set. A closing client asks for no more reading, and for
// writing only while replies wait, but stays in the list so that errors and hang-ups still show.
void RigControl::AddPollFds(std::vector<pollfd>& fds) const {
    if (listen_fd_ >= 0) {
        fds.push_back({listen_fd_, POLLIN, 0});
    }
    if (input_fd_ >= 0 && !input_retry_) {
        fds.push_back({input_fd_, POLLIN, 0});
    }
    for (const auto& [fd, client] : clients_) {
        short events = client.closing ? 0 : POLLIN;
        if (!client.out.empty()) {
            events |= POLLOUT;
        }
        fds.push_back({fd, events, 0});
    }
}

// The poll loop should wake by this time so that the held-back input is polled again; nothing is
// due otherwise.
std::optional<Clock::time_point> RigControl::NextDue() const {
    return input_retry_;
}

void RigControl::HandlePolled(std::span<const pollfd> fds) {
    // Once due, the retry is cleared and AddPollFds adds the input again.
    if (input_retry_ && Clock::now() >= *input_retry_) {
        input_retry_.reset();  // polled again from the next round on
    }
    // Clients first, before new ones are accepted: a number freed by a closed client may be
    // taken again by the next accept.
    for (const auto& p : fds) {
        // Skips the listening socket, the input and descriptors no longer in clients_.
        if (p.revents == 0 || p.fd == listen_fd_ || p.fd == input_fd_ ||
            clients_.find(p.fd) == clients_.end()) {
            continue;
        }
        if ((p.revents & POLLOUT) != 0) {
            FlushClient(p.fd);
        }
        // FlushClient may have closed the client, hence the second lookup; any event but POLLOUT,
        // POLLHUP and POLLERR included, goes to ReadClient, where a read of 0 or an error ends the
        // client.
        if ((p.revents & ~POLLOUT) != 0 && clients_.find(p.fd) != clients_.end()) {
            ReadClient(p.fd);
        }
    }
    for (const auto& p : fds) {
        if (p.revents == 0) {
            continue;
        }
        if (p.fd == listen_fd_ && listen_fd_ >= 0) {
            AcceptClients();
        } else if (p.fd == input_fd_ && input_fd_ >= 0) {
            ReadInput();
        }
    }
}

void RigControl::AcceptClients() {
    while (true) {
        // Accepted descriptors are non-blocking and closed on exec; accepting until accept4 fails
        // takes every waiting connection in one round.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;  // EAGAIN: no more waiting
        }
        clients_[fd] = Client{};
    }
}

void RigControl::ReadClient(int fd) {
    char buf[4096];
    // MSG_DONTWAIT keeps this read from waiting; EAGAIN, EWOULDBLOCK and EINTR just end this
    // round, and a read of 0 means the client shut its side.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (n < 0) {
        CloseClient(fd);
        return;
    }
    const bool at_end = n == 0;
    // A command may close nothing of the control's own, so the client stays in the map.
    Client& client = clients_.at(fd);
    // Each reply's text is queued on the client and goes out in FlushClient below, or later when
    // the socket can take more.
    TakeLines(client.in, std::string_view(buf, static_cast<std::size_t>(n)), at_end,
              [&](const ControlReply& reply) { client.out += reply.Text(); });
    if (at_end) {
        client.closing = true;  // the replies still go out, then it is closed
    }
    FlushClient(fd);
}

void RigControl::FlushClient(int fd) {
    const auto it = clients_.find(fd);
    if (it == clients_.end()) {
        return;
    }
    Client& client = it->second;
    while (!client.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the simulator.
        const ssize_t n =
            ::send(fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        // Any other error, or a send of 0 bytes, ends the client.
        if (n <= 0) {
            CloseClient(fd);  // the client has gone
            return;
        }
        // A partial send leaves the rest at the front of the queue.
        client.out.erase(0, static_cast<std::size_t>(n));
    }
    // The size check comes after sending, so a client is closed for its backlog only if more than
    // 1 MiB is still unsent once the socket stops taking more.
    if ((client.closing && client.out.empty()) || client.out.size() > kMaxUnsent) {
        CloseClient(fd);  // done, or it sends commands but reads no replies
    }
}

// Erasing first makes a second call for the same descriptor do nothing, so no descriptor is closed
// twice.
void RigControl::CloseClient(int fd) {
    if (clients_.erase(fd) > 0) {
        ::close(fd);
    }
}

void RigControl::ReadInput() {
    if (input_terminal_ && !TerminalIsOurs(input_fd_)) {
        // In the background of a shell: the terminal's lines are for the foreground job.
        input_retry_ = Clock::now() + kTerminalRetry;
        return;
    }
    // The descriptor is shared with other processes and stays blocking: read no more than is
    // there, so that the read never waits.
    int available = 0;
    // FIONREAD gives the bytes waiting; if it fails or shows none, a full read is tried, which at
    // the end of input returns 0 at once.
    if (::ioctl(input_fd_, FIONREAD, &available) != 0 || available < 0) {
        available = 0;
    }
    char buf[4096];
    // With 10 bytes waiting it reads 10; with 9000 it reads 4096 and leaves the rest for the next
    // round.
    const std::size_t want =
        available > 0 ? std::min(static_cast<std::size_t>(available), sizeof buf) : sizeof buf;
    const ssize_t n = ::read(input_fd_, buf, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    // A background process group reading its controlling terminal gets EIO when SIGTTIN does not
    // stop it; that is waited out like the check above.
    if (n < 0 && errno == EIO && input_terminal_ && !TerminalIsOurs(input_fd_)) {
        input_retry_ = Clock::now() + kTerminalRetry;  // moved to the background meanwhile
        return;
    }
    // Any other error ends the input, as its end does.
    if (n < 0) {
        StopInput();
        return;
    }
    const bool at_end = n == 0;
    TakeLines(input_, std::string_view(buf, static_cast<std::size_t>(n)), at_end,
              [&](const ControlReply& reply) { *replies_ << reply.Text() << std::flush; });
    if (at_end) {
        StopInput();
    }
}

void RigControl::StopInput() {
    // The simulator serves on: standard input at its end is no reason to stop.
    if (input_terminal_) {
        *replies_ << "vorn-nodesim: no more commands from the terminal; still serving" << std::endl;
    }
    // At -1 AddPollFds no longer polls it and HandlePolled cannot match it; the descriptor itself
    // is left open.
    input_fd_ = -1;
    input_retry_.reset();
}

// Sends one command to a running simulator and prints its answer: args[0] is the socket path, the
// rest are joined with single spaces into the command. Returns 0 on "ok", 1 on "error: ...", whose
// text goes to err without the prefix, and 2 when the command could not be sent or answered.
int RunControlClient(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const char* usage = "Usage: vorn-nodesim ctl SOCKET COMMAND...\n";
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        out << usage
            << "Sends COMMAND to the simulator that listens on the control socket SOCKET\n"
               "(vorn-nodesim --control SOCKET) and prints its answer. Exit status 0 when it\n"
               "carried the command out, 1 when it refused it, 2 when it cannot be reached.\n"
               "\nCommands (K is a node number, 1 for a single node):\n"
            << ControlHelpText();
        return 0;
    }
    std::string line;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // A CR or LF would make more than one line on the simulator's side, which cuts its input
        // at newlines.
        if (args[i].find_first_of("\r\n") != std::string::npos) {
            err << "vorn-nodesim: a command is one line\n";
            return 2;
        }
        line += (i > 1 ? " " : "") + args[i];
    }
    // Needs the path and at least one word: "ctl SOCKET" alone, or a command of blanks only, is
    // refused.
    if (args.empty() || Words(line).empty()) {
        err << "vorn-nodesim: ctl needs the control socket and a command\n"
            << usage << "Try 'vorn-nodesim ctl --help' for the commands.\n";
        return 2;
    }
    const std::string& path = args[0];
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string why;
    if (fd < 0) {
        why = std::strerror(errno);
    } else if (path.empty() || path.size() >= sizeof addr.sun_path) {
        why = "the path is empty or too long";
    } else {
        // Copies the terminating zero too.
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            why = std::strerror(errno);
        }
    }
    if (!why.empty()) {
        err << "vorn-nodesim: cannot connect to the control socket '" << path << "': " << why
            << " (is vorn-nodesim running with --control " << path << "?)\n";
        if (fd >= 0) {
            ::close(fd);
        }
        return 2;
    }
    // The newline makes the simulator run the line at once instead of waiting for the connection
    // to close.
    line += '\n';
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            err << "vorn-nodesim: lost the connection to '" << path << "'\n";
            ::close(fd);
            return 2;
        }
        sent += static_cast<std::size_t>(n);
    }
    // The answer's lines up to "ok" or "error: TEXT".
    const auto deadline = Clock::now() + kClientWait;
    std::string received;
    while (true) {
        // Lines already received are handled before waiting for more; those before the closing
        // line are printed to out as they come.
        for (std::size_t nl = received.find('\n'); nl != std::string::npos;
             nl = received.find('\n')) {
            const std::string answer = received.substr(0, nl);
            received.erase(0, nl + 1);
            if (answer == "ok") {
                ::close(fd);
                return 0;
            }
            if (answer.rfind("error: ", 0) == 0) {
                err << "vorn-nodesim: " << answer.substr(7) << '\n';
                ::close(fd);
                return 1;
            }
            out << answer << '\n';
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // With no time left poll is skipped and ready is 0, which is reported as no answer.
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char buf[4096];
        // A recv of 0 means the simulator closed the connection; a poll error other than EINTR
        // also gives -1 here and is reported as closed.
        const ssize_t n = ready > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
        if (n <= 0) {
            err << "vorn-nodesim: "
                << (ready == 0 ? "no answer from '" + path + "' within 10 s"
                               : "the simulator closed '" + path + "' before it answered")
                << '\n';
            ::close(fd);
            return 2;
        }
        received.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace nodesim
