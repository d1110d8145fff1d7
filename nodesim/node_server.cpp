// The simulator's serving loop: one poll() over the wake pipe, the virtual device's listening
// socket and connections, and the UDP socket; delayed replies wait in a timed queue, and replies
// a host has not read yet wait in its connection's queue, so a slow host holds up nobody else.
#include "node_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace nodesim {
namespace {

// A partly received request older than this is forgotten, so a frame cut off by the host does
// not swallow the next one.
constexpr std::chrono::milliseconds kFrameGap{250};

// Builds the message from the current errno, so it must be called straight after the failing call
// and before anything else that may change errno, such as close(); the callers below keep that
// order.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Closing also sets the descriptor to -1, so a second call does nothing and the destructor and
// reopen paths can call it on a descriptor that may already be closed.
void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

// One accepted host stream. connections_ is keyed by descriptor number, which the system may hand
// out again after a close; the id, drawn from sequence_, stays unique, so a delayed reply meant
// for a closed connection never reaches a newer one under the same number.
struct NodeServer::Connection {
    int fd = -1;
    std::uint64_t id = 0;
    FrameReader reader;
    std::chrono::steady_clock::time_point last_byte;
    // unsent is the reply bytes from offset unsent_from on; queued() counts only those, and
    // Flush() drops the already sent front.
    Bytes unsent;  // reply bytes the socket did not take yet, from unsent_from
    std::size_t unsent_from = 0;
    [[nodiscard]] std::size_t queued() const { return unsent.size() - unsent_from; }
};

// A reply waiting in outgoing_ until `due`; when several are due at the same moment, SendDue()
// sends them in increasing `sequence`.
struct NodeServer::Outgoing {
    std::chrono::steady_clock::time_point due;
    std::uint64_t sequence = 0;
    Channel channel = Channel::Usb;
    std::uint64_t connection = 0;  // Usb: the connection's id
    sockaddr_in peer{};            // Udp: where it goes
    bool foreign = false;          // Udp: sent from the other address
    Bytes bytes;
};

std::optional<Endpoint> ParseEndpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return std::nullopt;
    }
    Endpoint e;
    e.address = text.substr(0, colon);
    in_addr probe{};
    if (::inet_pton(AF_INET, e.address.c_str(), &probe) != 1) {
        return std::nullopt;
    }
    unsigned long port = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + static_cast<unsigned long>(c - '0');
        if (port > 65535) {
            return std::nullopt;
        }
    }
    e.port = static_cast<std::uint16_t>(port);
    return e;
}

// Eleven bytes, six letters and then five zero bytes, put in front of each UDP reply.
Bytes DatagramPrefix() {
    return Bytes{'T', 'a', 'n', 'd', 'e', 'm', 0, 0, 0, 0, 0};
}

// node_ is built from options_ after the move, so this works only while options_ is declared
// before node_ in the class. If pipe2 fails, the wake descriptors keep their initial values, and
// RequestStop() and Unplug() then write no wake byte.
NodeServer::NodeServer(ServerOptions options)
    : options_(std::move(options)), node_(options_.node, options_.node_time, options_.node_wall) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read_ = fds[0];
        wake_write_ = fds[1];
    }
}

// Stop() joins the loop thread first, so nothing polls or sends on the sockets while they are
// closed below. Connections are closed directly here, without CloseConnection()'s counters and
// trace.
NodeServer::~NodeServer() {
    Stop();
    for (auto& [fd, conn] : connections_) {
        ::close(fd);
    }
    connections_.clear();
    // The socket file is ours while it listens; while unplugged it is gone already.
    if (listen_fd_ >= 0) {
        ::unlink(usb_path_.c_str());
    }
    CloseFd(listen_fd_);
    CloseFd(udp_fd_);
    CloseFd(foreign_fd_);
    CloseFd(wake_read_);
    CloseFd(wake_write_);
}

// Leaves the listening descriptor in `out` and returns an empty text on success; on failure it
// returns the reason, leaves `out` untouched and closes what it opened.
std::string ListenOnUnixSocket(const std::string& path, int& out) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so its terminating NUL still fits.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        return "the socket path '" + path + "' is empty or too long";
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Errno("socket");
    }
    // A socket file left by an earlier run is replaced; one that still answers is in use.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            ::close(fd);
            return "'" + path + "' exists and is not a socket";
        }
        // A blocking probe connect succeeds only if some program accepts on the file; a leftover
        // socket file refuses it and is unlinked, so bind() can create it afresh.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (live) {
            ::close(fd);
            return "another program already listens on '" + path + "'";
        }
        ::unlink(path.c_str());
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::string why = Errno("bind " + path);
        ::close(fd);
        return why;
    }
    // A failed listen() also removes the file that bind() has just created.
    if (::listen(fd, 8) != 0) {
        std::string why = Errno("listen " + path);
        ::close(fd);
        ::unlink(path.c_str());
        return why;
    }
    out = fd;
    return {};
}

// The old listening socket is replaced only after the new one listens, so a failure keeps the node
// served at its previous path.
std::string NodeServer::OpenUsb(const std::string& path) {
    int fd = -1;
    if (auto why = ListenOnUnixSocket(path, fd); !why.empty()) {
        return why;
    }
    CloseFd(listen_fd_);
    listen_fd_ = fd;
    usb_path_ = path;
    return {};
}

std::string NodeServer::OpenUdp(const Endpoint& endpoint) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(endpoint.port);
    if (::inet_pton(AF_INET, endpoint.address.c_str(), &addr.sin_addr) != 1) {
        return "'" + endpoint.address + "' is not an IPv4 address";
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Errno("socket");
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::string why = Errno("bind " + endpoint.address + ":" + std::to_string(endpoint.port));
        ::close(fd);
        return why;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    CloseFd(udp_fd_);
    udp_fd_ = fd;
    udp_endpoint_ = Endpoint{endpoint.address, ntohs(addr.sin_port)};
    return {};
}

// Made on first use and kept; -1 when no UDP endpoint is open, when foreign_address is not IPv4 or
// when both binds fail. A failure is not kept, so the next send tries again.
int NodeServer::ForeignSocket() {
    if (foreign_fd_ >= 0 || !udp_endpoint_) {
        return foreign_fd_;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, options_.foreign_address.c_str(), &addr.sin_addr) != 1) {
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Same port as the node where it is free, so only the address differs.
    addr.sin_port = htons(udp_endpoint_->port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Port 0 falls back to any free port.
        addr.sin_port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
    }
    foreign_fd_ = fd;
    return fd;
}

// Does nothing while a thread started earlier is still joinable; Run() serves on the calling
// thread instead.
void NodeServer::Start() {
    if (thread_.joinable()) {
        return;
    }
    stop_.store(false);
    thread_ = std::thread([this] { Serve(); });
}

void NodeServer::Run() {
    stop_.store(false);
    Serve();
}

// The flag alone would wait for poll()'s timeout; the byte makes the wake pipe readable at once.
// write() is async-signal-safe, and if the non-blocking pipe is full the write fails, but a byte
// already waits there, so the loop still wakes.
void NodeServer::RequestStop() noexcept {
    stop_.store(true);
    if (wake_write_ >= 0) {
        const char byte = 's';
        [[maybe_unused]] const auto n = ::write(wake_write_, &byte, 1);
    }
}

void NodeServer::Stop() {
    RequestStop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The fault list is shared with the loop thread, which reads it in HandleFrame() under the same
// mutex.
void NodeServer::AddFault(const Fault& fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

void NodeServer::ClearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<Fault> NodeServer::Faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

// Called from another thread: the duration is stored before the flag, so the loop, which reads the
// flag in HandlePolled(), then reads this duration. The actual unplugging happens on the loop
// thread.
void NodeServer::Unplug(std::chrono::milliseconds away) {
    unplug_away_ms_.store(away.count());
    unplug_.store(true);
    if (wake_write_ >= 0) {
        const char byte = 'u';
        [[maybe_unused]] const auto n = ::write(wake_write_, &byte, 1);
    }
}

std::vector<Exchange> NodeServer::Exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

void NodeServer::ClearExchanges() {
    std::lock_guard lock(mutex_);
    exchanges_.clear();
}

// Waits on exchanged_, which HandleFrame() notifies, until `count` exchanges are held or the
// timeout passes, and returns which. Exchanges are only recorded with record_exchanges set.
bool NodeServer::WaitForExchanges(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return exchanged_.wait_for(lock, timeout, [&] { return exchanges_.size() >= count; });
}

// fn runs under the same mutex as Respond(), so it never sees a request half answered.
void NodeServer::WithNode(const std::function<void(NodeModel&)>& fn) {
    std::lock_guard lock(mutex_);
    fn(node_);
}

// This node's share of a poll set: its wake pipe always first, then the listening and UDP sockets
// while open, then each connection.
void NodeServer::AddPollFds(std::vector<pollfd>& fds) const {
    fds.push_back({wake_read_, POLLIN, 0});
    if (listen_fd_ >= 0) {
        fds.push_back({listen_fd_, POLLIN, 0});
    }
    if (udp_fd_ >= 0) {
        fds.push_back({udp_fd_, POLLIN, 0});
    }
    for (const auto& [fd, conn] : connections_) {
        // Writability only while replies wait: a writable socket would wake poll() at once.
        const short events = conn->queued() > 0 ? POLLIN | POLLOUT : POLLIN;
        fds.push_back({fd, events, 0});
    }
}

// False only when nothing is open and nothing is pending; Serve() then returns. pulled_out_ keeps
// the loop alive while the node is unplugged with no replug time.
bool NodeServer::HasWork() const {
    return listen_fd_ >= 0 || udp_fd_ >= 0 || !connections_.empty() || !outgoing_.empty() ||
           replug_at_.has_value() || pulled_out_;
}

// The earliest of the replug time and every queued reply's due time; nullopt when neither exists.
std::optional<std::chrono::steady_clock::time_point> NodeServer::NextDue() const {
    std::optional<std::chrono::steady_clock::time_point> next = replug_at_;
    for (const Outgoing& out : outgoing_) {
        if (!next || out.due < *next) {
            next = out.due;
        }
    }
    return next;
}

// Rounds up, so poll() never wakes just before a deadline and spins: due in 2.3 ms gives 3, a past
// deadline gives 0, and anything past a minute gives 60000, after which the loop computes again.
// -1 makes poll() wait without limit.
int PollTimeout(std::optional<std::chrono::steady_clock::time_point> next) {
    if (!next) {
        return -1;
    }
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now())
            .count();
    return static_cast<int>(std::clamp<long long>(wait, 0, 60000));
}

// Any other bit on a connection, POLLHUP and POLLERR included, goes to ReadConnection(), whose
// recv() then sees the end or the error and closes it.
void NodeServer::HandlePolled(std::span<const pollfd> fds) {
    // Connections first, so a close is seen before a reconnect in the same round.
    for (const auto& p : fds) {
        if (p.revents == 0 || p.fd == wake_read_ || p.fd == listen_fd_ || p.fd == udp_fd_) {
            continue;
        }
        if ((p.revents & POLLOUT) != 0) {
            Flush(p.fd);
        }
        if ((p.revents & ~POLLOUT) != 0) {
            ReadConnection(p.fd);
        }
    }
    for (const auto& p : fds) {
        if (p.revents == 0) {
            continue;
        }
        if (p.fd == wake_read_) {
            char drain[64];
            while (::read(wake_read_, drain, sizeof drain) > 0) {
            }
        } else if (p.fd == listen_fd_) {
            AcceptConnection();
        } else if (p.fd == udp_fd_) {
            ReadDatagrams();
        }
    }
    // exchange(false) takes each Unplug() request once, however many wake bytes it wrote.
    if (unplug_.exchange(false)) {
        UnplugNow(std::chrono::milliseconds(unplug_away_ms_.load()));
    }
    // After the events: replug, then send what is due, then publish the queued byte count for
    // other threads.
    ReplugIfDue();
    SendDue();
    CountQueued();
}

// The poll set is rebuilt each round, because connections come and go and POLLOUT interest follows
// their queues. An interrupted poll() retries; any other poll() error ends the loop.
void NodeServer::Serve() {
    std::vector<pollfd> fds;
    while (!stop_.load()) {
        fds.clear();
        AddPollFds(fds);
        if (!HasWork()) {
            return;  // nothing to serve
        }
        const int ready = ::poll(fds.data(), fds.size(), PollTimeout(NextDue()));
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (ready < 0) {
            continue;
        }
        HandlePolled(fds);
    }
}

// With a positive duration and a listening socket, the device goes away and comes back at
// replug_at_; otherwise only the connections drop and the socket keeps listening.
void NodeServer::UnplugNow(std::chrono::milliseconds away) {
    if (away.count() > 0 && listen_fd_ >= 0) {
        replug_at_ = Now() + away;
        if (options_.verbose != nullptr) {
            *options_.verbose << "usb: unplugged for " << away.count() << " ms" << std::endl;
        }
        TakeDeviceAway();
    } else {
        CloseConnections();
    }
}

void NodeServer::TakeDeviceAway() {
    // The device disappears before its connections end, so a host that sees the end cannot
    // connect again before it is back.
    if (listen_fd_ >= 0) {
        CloseFd(listen_fd_);
        ::unlink(usb_path_.c_str());
    }
    CloseConnections();
}

// Takes the first entry each time, because CloseConnection() erases it from the map.
void NodeServer::CloseConnections() {
    while (!connections_.empty()) {
        CloseConnection(connections_.begin()->first);
    }
}

// PlugIn() clears replug_at_ before it tries, so a failed replug is reported but not tried again.
void NodeServer::ReplugIfDue() {
    if (!replug_at_ || Now() < *replug_at_) {
        return;
    }
    const std::string why = PlugIn();
    if (options_.verbose != nullptr) {
        *options_.verbose << (why.empty() ? std::string("usb: plugged in again") : "usb: " + why)
                          << std::endl;
    }
}

// Unlike UnplugNow(), this also marks the node pulled out, so HandleFrame() ignores every frame,
// UDP included. With back_after of zero it stays out until PlugIn().
void NodeServer::PullOut(std::chrono::milliseconds back_after) {
    pulled_out_ = true;
    replug_at_.reset();
    if (back_after.count() > 0) {
        replug_at_ = Now() + back_after;
    }
    TakeDeviceAway();
    outgoing_.clear();  // an unplugged node sends nothing more, delayed UDP replies included
    if (options_.verbose != nullptr) {
        *options_.verbose << "unplugged";
        if (back_after.count() > 0) {
            *options_.verbose << " for " << back_after.count() << " ms";
        }
        *options_.verbose << std::endl;
    }
}

// Reopens the remembered socket path only if it is closed; on failure pulled_out_ stays as it was
// and the reason is returned.
std::string NodeServer::PlugIn() {
    replug_at_.reset();
    if (listen_fd_ < 0 && !usb_path_.empty()) {
        if (auto why = OpenUsb(usb_path_); !why.empty()) {
            return why;
        }
    }
    pulled_out_ = false;
    return {};
}

// Accepts in a loop until accept4() fails, so one wake-up takes every waiting host.
void NodeServer::AcceptConnection() {
    while (true) {
        // Non-blocking: a host that stops reading must hold up neither this node nor the
        // others of a rig; what its socket does not take waits in the connection's queue.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;  // EAGAIN: no more waiting
        }
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        // Ids come from the same counter as reply sequences; it only grows, so no two connections
        // share an id.
        conn->id = ++sequence_;
        conn->last_byte = Now();
        connections_[fd] = std::move(conn);
        accepted_.fetch_add(1);
        open_.store(connections_.size());
        if (options_.verbose != nullptr) {
            *options_.verbose << "usb: connected" << std::endl;
        }
    }
}

// An unknown descriptor is ignored. Replies still queued in outgoing_ for this connection are
// dropped later, when SendDue() cannot find its id.
void NodeServer::CloseConnection(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) {
        return;
    }
    ::close(fd);
    connections_.erase(it);
    // The queue's count before the connections': whoever sees the connection gone sees its
    // replies gone too.
    CountQueued();
    open_.store(connections_.size());
    if (options_.verbose != nullptr) {
        *options_.verbose << "usb: connection closed" << std::endl;
    }
}

// Sends at once what the socket takes. If Flush() closed the connection, the lookup fails and
// nothing more happens; if the unread rest exceeds max_queued_bytes, the connection is closed.
void NodeServer::Queue(Connection& conn, const Bytes& bytes) {
    conn.unsent.insert(conn.unsent.end(), bytes.begin(), bytes.end());
    const int fd = conn.fd;
    Flush(fd);
    const auto it = connections_.find(fd);
    if (it == connections_.end() || it->second->queued() <= options_.max_queued_bytes) {
        return;
    }
    // The host has stopped reading for good; holding ever more replies for it helps nobody.
    if (options_.verbose != nullptr) {
        *options_.verbose << "usb: the host left " << it->second->queued()
                          << " reply bytes unread; closing its connection" << std::endl;
    }
    CloseConnection(fd);
}

// Sends until the queue is empty or the socket would block; any other failure or a zero-byte send
// closes the connection. MSG_NOSIGNAL turns a vanished host into an error instead of SIGPIPE.
void NodeServer::Flush(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) {
        return;
    }
    Connection& conn = *it->second;
    while (conn.queued() > 0) {
        const ssize_t n = ::send(fd, conn.unsent.data() + conn.unsent_from, conn.queued(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;  // the rest goes when the socket is writable again
        }
        if (n <= 0) {
            CloseConnection(fd);  // the host has gone
            return;
        }
        conn.unsent_from += static_cast<std::size_t>(n);
    }
    // Compaction: all sent clears the buffer; more than half sent erases the front. For 1000 bytes
    // with 600 sent, 400 remain at offset 0; with 300 sent, the offset stays 300 and nothing is
    // moved.
    if (conn.unsent_from == conn.unsent.size()) {
        conn.unsent.clear();
        conn.unsent_from = 0;
    } else if (conn.unsent_from > conn.unsent.size() / 2) {
        conn.unsent.erase(conn.unsent.begin(),
                          conn.unsent.begin() + static_cast<std::ptrdiff_t>(conn.unsent_from));
        conn.unsent_from = 0;
    }
}

// Stored in an atomic so other threads can read it without the loop's state.
void NodeServer::CountQueued() {
    std::size_t total = 0;
    for (const auto& [fd, conn] : connections_) {
        total += conn->queued();
    }
    queued_.store(total);
}

// One recv() of up to 4096 bytes per poll round; more data waiting makes the next poll() return at
// once. A zero-byte read means the host closed its end.
void NodeServer::ReadConnection(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) {
        return;
    }
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        CloseConnection(fd);
        return;
    }
    if (n < 0) {
        return;
    }
    Connection& conn = *it->second;
    const auto now = Now();
    // A frame left half read for more than kFrameGap is dropped, so the next byte starts a fresh
    // hunt.
    if (conn.reader.state() != FrameReader::State::Hunting && now - conn.last_byte > kFrameGap) {
        conn.reader.Reset();
    }
    conn.last_byte = now;
    const std::uint64_t id = conn.id;
    for (ssize_t i = 0; i < n; ++i) {
        if (auto frame = conn.reader.Feed(buf[i])) {
            HandleFrame(Channel::Usb, fd, nullptr, *frame);
            // The frame may have closed the connection.
            const auto again = connections_.find(fd);
            // The id check also catches a different connection under the same descriptor number.
            if (again == connections_.end() || again->second->id != id) {
                return;
            }
        }
    }
}

// Drains the socket until recvfrom() fails, which on the non-blocking socket happens once it is
// empty. A datagram longer than the buffer is cut to 2048 bytes, and the prefix bytes are skipped
// without being checked.
void NodeServer::ReadDatagrams() {
    std::uint8_t buf[2048];
    while (true) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const ssize_t n =
            ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 0) {
            return;
        }
        // Each datagram holds the prefix and then its own frames.
        FrameReader reader;
        for (ssize_t i = static_cast<ssize_t>(kDatagramPrefixSize); i < n; ++i) {
            if (auto frame = reader.Feed(buf[i])) {
                HandleFrame(Channel::Udp, -1, &peer, *frame);
            }
        }
    }
}

void NodeServer::Trace(const char* what, Channel channel, int fd, const Bytes& bytes) {
    if (options_.verbose == nullptr) {
        return;
    }
    *options_.verbose << (channel == Channel::Usb ? "usb" : "udp");
    if (channel == Channel::Usb) {
        *options_.verbose << '#' << fd;
    }
    *options_.verbose << ' ' << what << ' ' << HexText(bytes) << std::endl;
}

// Counts every frame, then ignores it while pulled out or when addressed elsewhere, with no reply
// and no exchange recorded. Under the mutex, the fault plan decides: answer through the node, send
// only the request's command byte with a planned status, or nothing; an empty request gets no
// payload either way.
void NodeServer::HandleFrame(Channel channel, int fd, const void* peer, const Frame& frame) {
    Trace("<-", channel, fd, BuildFrame(frame.address, frame.payload));
    requests_.fetch_add(1);
    if (pulled_out_) {
        if (options_.verbose != nullptr) {
            *options_.verbose << "(unplugged: ignored)" << std::endl;
        }
        return;
    }
    if (frame.address != kNodeAddress) {
        return;  // not for this node
    }
    Exchange ex;
    ex.channel = channel;
    ex.request = frame.payload;
    ReplyPlan plan;
    std::optional<Bytes> payload;
    {
        std::lock_guard lock(mutex_);
        plan = PlanReply(faults_, frame.payload);
        if (plan.act) {
            payload = node_.Respond(frame.payload);
        } else if (plan.status && !frame.payload.empty()) {
            payload = Bytes{frame.payload[0], *plan.status};
        }
    }
    // Closing applies to USB only; a UDP request planned to close gets no reply, because a close
    // plan suppresses the reply on both channels.
    const bool close = plan.close && channel == Channel::Usb;
    if (payload && !plan.silent && !plan.close) {
        ex.reply = ShapeReply(plan, *payload);
    }
    if (options_.record_exchanges) {
        {
            std::lock_guard lock(mutex_);
            exchanges_.push_back(Exchange{ex.channel, ex.request, ex.reply, close});
        }
        exchanged_.notify_all();
    }

    if (close) {
        if (plan.unplug_for.count() > 0) {
            UnplugNow(plan.unplug_for);
        } else {
            CloseConnection(fd);
        }
        return;
    }
    if (ex.reply.empty()) {
        return;
    }
    Outgoing out;
    // The reply waits plan.delay, then is moved behind the latest reply still pending for the same
    // destination.
    out.due = Now() + plan.delay;
    out.channel = channel;
    if (channel == Channel::Usb) {
        // The connection is still present here: it came from ReadConnection(), and the close path
        // above has already returned.
        out.connection = connections_.at(fd)->id;
        out.bytes = ex.reply;
    } else {
        std::memcpy(&out.peer, peer, sizeof out.peer);
        out.bytes = DatagramPrefix();
        out.bytes.insert(out.bytes.end(), ex.reply.begin(), ex.reply.end());
        // The foreign datagram is queued before the true one and gets the lower sequence, so the
        // ordering loop below raises the true reply's due time to at least its own, and the
        // foreign one always goes first.
        if (plan.foreign) {
            // The foreign datagram carries the same reply with another status, then the true
            // reply follows from the node's own address.
            Outgoing foreign = out;
            foreign.foreign = true;
            foreign.sequence = ++sequence_;
            Bytes fake = *payload;
            if (fake.size() >= 2) {
                fake[1] = status::kSystemMode;
            }
            foreign.bytes = DatagramPrefix();
            const Bytes fake_frame = ShapeReply(plan, fake);
            foreign.bytes.insert(foreign.bytes.end(), fake_frame.begin(), fake_frame.end());
            outgoing_.push_back(std::move(foreign));
        }
    }
    // The node answers one request at a time: a reply never overtakes an earlier one to the
    // same host.
    for (const Outgoing& pending : outgoing_) {
        if (SameDestination(pending, out)) {
            out.due = std::max(out.due, pending.due);
        }
    }
    out.sequence = ++sequence_;
    outgoing_.push_back(std::move(out));
}

// USB replies match by connection id, UDP replies by peer address and port.
bool NodeServer::SameDestination(const Outgoing& a, const Outgoing& b) {
    if (a.channel != b.channel) {
        return false;
    }
    if (a.channel == Channel::Usb) {
        return a.connection == b.connection;
    }
    return a.peer.sin_addr.s_addr == b.peer.sin_addr.s_addr && a.peer.sin_port == b.peer.sin_port;
}

void NodeServer::SendDue() {
    const auto now = Now();
    std::vector<Outgoing> due;
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
        if (it->due <= now) {
            due.push_back(std::move(*it));
            it = outgoing_.erase(it);
        } else {
            ++it;
        }
    }
    // Sorted by due time, then by sequence, so replies due together keep the order in which they
    // were planned.
    std::sort(due.begin(), due.end(), [](const Outgoing& a, const Outgoing& b) {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
    });
    for (const Outgoing& out : due) {
        if (out.channel == Channel::Usb) {
            const auto it =
                std::find_if(connections_.begin(), connections_.end(),
                             [&](const auto& c) { return c.second->id == out.connection; });
            if (it == connections_.end()) {
                continue;  // the connection has gone
            }
            Trace("->", Channel::Usb, it->first, out.bytes);
            Queue(*it->second, out.bytes);
        } else {
            const int fd = out.foreign ? ForeignSocket() : udp_fd_;
            if (fd < 0) {
                continue;
            }
            if (options_.verbose != nullptr) {
                *options_.verbose << (out.foreign ? "udp (from " + options_.foreign_address + ")"
                                                  : std::string("udp"))
                                  << " -> " << HexText(out.bytes) << std::endl;
            }
            // The send result is not checked; a datagram the socket refuses is simply lost.
            [[maybe_unused]] const auto n =
                ::sendto(fd, out.bytes.data(), out.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&out.peer), sizeof out.peer);
        }
    }
}

}  // namespace nodesim
