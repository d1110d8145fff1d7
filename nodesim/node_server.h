// Serves one simulated node on a virtual FTDI device (Unix-domain socket) and on UDP at once.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "node_model.h"

namespace nodesim {

// An IPv4 address and port, the address in dotted form.
struct Endpoint {
    std::string address = "127.0.0.2";
    std::uint16_t port = 17236;
};
// poll()'s time-out until `next`: -1 (none) when empty, otherwise 0 to 60000 ms.
[[nodiscard]] int PollTimeout(std::optional<std::chrono::steady_clock::time_point> next);

// Parses "ADDR:PORT"; nullopt when malformed.
[[nodiscard]] std::optional<Endpoint> ParseEndpoint(const std::string& text);

inline constexpr std::size_t kDatagramPrefixSize = 11;
// "Tandem" and five 0x00 bytes: the prefix of every reply datagram.
[[nodiscard]] Bytes DatagramPrefix();

// Listens on a Unix-domain stream socket at `path` (non-blocking, close-on-exec) and sets `fd`;
// a socket file left by an earlier run is replaced, one that still answers is in use. Returns
// an empty text on success, otherwise why it failed.
[[nodiscard]] std::string ListenOnUnixSocket(const std::string& path, int& fd);

// A part of a serving loop: what it waits for in poll(), its step after poll() with the same
// entries back, when it is due next without an event, and whether it keeps the loop going.
// Only the thread that serves calls these.
class LoopPart {
public:
    virtual ~LoopPart() = default;
    virtual void AddPollFds(std::vector<pollfd>& fds) const = 0;
    virtual void HandlePolled(std::span<const pollfd> fds) = 0;
    [[nodiscard]] virtual std::optional<std::chrono::steady_clock::time_point> NextDue() const = 0;
    [[nodiscard]] virtual bool HasWork() const = 0;
};

enum class Channel { Usb, Udp };

// One request the node received and what went back.
struct Exchange {
    Channel channel = Channel::Usb;
    Bytes request;  // the request frame's payload
    Bytes reply;    // the reply frame's bytes as sent (without a datagram prefix); empty if none
    bool closed = false;  // the connection was closed instead of a reply
};

struct ServerOptions {
    NodeConfig node;
    std::string foreign_address = "127.0.0.3";  // source of the foreign-datagram fault
    std::ostream* verbose = nullptr;            // when set, every exchange is written here
    NodeModel::TimeSource node_time;  // the node's time (readings, clock); real time if empty
    NodeModel::WallSource node_wall;  // the clock's setting at start; local time if empty
    bool record_exchanges = true;     // keep every exchange for Exchanges() (tests)
    // Reply bytes a virtual device connection may hold back while its host does not read;
    // past this the connection is closed, as a host that stopped reading is gone.
    std::size_t max_queued_bytes = std::size_t{1} << 20;
};

// The server. Open the channels, then Run() on this thread or Start() a thread of its own.
// Faults, exchanges and the node may be used from any thread while it runs.
class NodeServer : public LoopPart {
public:
    explicit NodeServer(ServerOptions options);
    ~NodeServer() override;
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    // Listens on a Unix-domain stream socket at `path` (a stale socket file is replaced).
    // Returns an empty text on success, otherwise why it failed. Call before Run/Start.
    [[nodiscard]] std::string OpenUsb(const std::string& path);
    // Binds a UDP socket; port 0 picks a free port (see udp_endpoint()). Call before Run/Start.
    [[nodiscard]] std::string OpenUdp(const Endpoint& endpoint);

    // Serves until RequestStop(). Returns at once if nothing is open.
    void Run();
    // Runs the server on its own thread.
    void Start();
    // Asks the serving loop to end; safe from a signal handler.
    void RequestStop() noexcept;
    // RequestStop() and wait for the thread started by Start().
    void Stop();

    [[nodiscard]] const std::string& usb_path() const { return usb_path_; }
    [[nodiscard]] std::optional<Endpoint> udp_endpoint() const { return udp_endpoint_; }

    void AddFault(const Fault& fault);
    void ClearFaults();
    // The faults in force (used-up ones are gone).
    [[nodiscard]] std::vector<Fault> Faults() const;
    // Closes every open connection of the virtual device, as if it were unplugged; for `away`
    // the device is gone (its socket file removed, connecting fails), then it is back.
    void Unplug(std::chrono::milliseconds away = std::chrono::milliseconds(0));

    [[nodiscard]] std::vector<Exchange> Exchanges() const;
    void ClearExchanges();
    // Waits until at least `count` exchanges were recorded; false on time-out.
    [[nodiscard]] bool WaitForExchanges(std::size_t count, std::chrono::milliseconds timeout) const;
    // Connections the virtual device has accepted so far, and how many are open now.
    [[nodiscard]] std::size_t accepted_connections() const { return accepted_.load(); }
    [[nodiscard]] std::size_t open_connections() const { return open_.load(); }
    // Reply bytes waiting on the virtual device's connections for their hosts to read.
    [[nodiscard]] std::size_t queued_bytes() const { return queued_.load(); }
    // Request frames received so far on both channels, answered or not (also those ignored
    // while unplugged).
    [[nodiscard]] std::uint64_t requests_received() const { return requests_.load(); }

    // Runs `fn` on the node under the server's lock.
    void WithNode(const std::function<void(NodeModel&)>& fn);

    // The serving loop in steps, so that one loop can serve several nodes (NodeRig); only on
    // the thread that serves. AddPollFds appends what to wait for, HandlePolled takes the same
    // entries back after poll() and sends the replies that are due; NextDue is when a delayed
    // reply or a replug is due next; HasWork is false when nothing is open or pending.
    void AddPollFds(std::vector<pollfd>& fds) const override;
    void HandlePolled(std::span<const pollfd> fds) override;
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> NextDue() const override;
    [[nodiscard]] bool HasWork() const override;

    // Unplugging by hand, also only on the thread that serves (a rig's control runs there).
    // PullOut: the node is gone as an unplugged device: its socket file is removed, its
    // connections closed, replies not yet sent dropped and UDP requests ignored, until
    // PlugIn() or, for `back_after` above 0, until that time has passed. PlugIn makes the
    // socket again and answers UDP again; it returns why the socket could not be made (the
    // node then stays unplugged), an empty text on success.
    void PullOut(std::chrono::milliseconds back_after = std::chrono::milliseconds(0));
    [[nodiscard]] std::string PlugIn();
    // Whether it is pulled out, whether its virtual device is there (also without one: true),
    // and when it comes back by itself.
    [[nodiscard]] bool pulled_out() const { return pulled_out_; }
    [[nodiscard]] bool device_present() const { return usb_path_.empty() || listen_fd_ >= 0; }
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> back_at() const {
        return replug_at_;
    }

private:
    struct Connection;
    struct Outgoing;

    void Serve();
    void AcceptConnection();
    void ReadConnection(int fd);
    void CloseConnection(int fd);
    void Queue(Connection& conn, const Bytes& bytes);
    void Flush(int fd);
    void CountQueued();
    void ReadDatagrams();
    void HandleFrame(Channel channel, int fd, const void* peer, const Frame& frame);
    void SendDue();
    void UnplugNow(std::chrono::milliseconds away);
    void TakeDeviceAway();  // the socket file removed and the connections closed
    void CloseConnections();
    void ReplugIfDue();
    void Trace(const char* what, Channel channel, int fd, const Bytes& bytes);
    [[nodiscard]] int ForeignSocket();
    [[nodiscard]] static bool SameDestination(const Outgoing& a, const Outgoing& b);

    static std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

    ServerOptions options_;

    mutable std::mutex mutex_;  // guards node_, faults_, exchanges_
    mutable std::condition_variable exchanged_;
    NodeModel node_;
    std::vector<Fault> faults_;
    std::vector<Exchange> exchanges_;

    // Loop state, touched only by the serving thread (and by Open* before it starts).
    int wake_read_ = -1;
    int wake_write_ = -1;
    int listen_fd_ = -1;
    int udp_fd_ = -1;
    int foreign_fd_ = -1;
    std::string usb_path_;
    std::optional<Endpoint> udp_endpoint_;
    std::map<int, std::unique_ptr<Connection>> connections_;
    std::vector<Outgoing> outgoing_;
    std::uint64_t sequence_ = 0;

    std::atomic<bool> stop_{false};
    std::atomic<bool> unplug_{false};
    std::atomic<std::int64_t> unplug_away_ms_{0};
    std::optional<std::chrono::steady_clock::time_point> replug_at_;  // serving thread only
    bool pulled_out_ = false;                                         // serving thread only
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> queued_{0};
    std::thread thread_;
};

}  // namespace nodesim
