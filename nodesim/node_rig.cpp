// The rig's loop: one poll() over every node's sockets, each node's share handed back to it.
#include "node_rig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nodesim {

NodeRig::NodeRig() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read_ = fds[0];
        wake_write_ = fds[1];
    }
}

NodeRig::~NodeRig() {
    Stop();
    parts_.clear();  // before the nodes, which a part may use
    nodes_.clear();
    if (wake_read_ >= 0) {
        ::close(wake_read_);
    }
    if (wake_write_ >= 0) {
        ::close(wake_write_);
    }
}

NodeServer& NodeRig::Add(ServerOptions options) {
    nodes_.push_back(std::make_unique<NodeServer>(std::move(options)));
    return *nodes_.back();
}

LoopPart& NodeRig::AddPart(std::unique_ptr<LoopPart> part) {
    parts_.push_back(std::move(part));
    return *parts_.back();
}

void NodeRig::Run() {
    stop_.store(false);
    Serve();
}

void NodeRig::Start() {
    if (thread_.joinable()) {
        return;
    }
    stop_.store(false);
    thread_ = std::thread([this] { Serve(); });
}

void NodeRig::RequestStop() noexcept {
    stop_.store(true);
    if (wake_write_ >= 0) {
        const char byte = 's';
        [[maybe_unused]] const auto n = ::write(wake_write_, &byte, 1);
    }
}

void NodeRig::Stop() {
    RequestStop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void NodeRig::Serve() {
    // The nodes first, then the other parts: each its share of one poll() set.
    std::vector<LoopPart*> all;
    for (const auto& node : nodes_) {
        all.push_back(node.get());
    }
    for (const auto& part : parts_) {
        all.push_back(part.get());
    }
    std::vector<pollfd> fds;
    std::vector<std::size_t> first(all.size() + 1);
    while (!stop_.load()) {
        fds.clear();
        fds.push_back({wake_read_, POLLIN, 0});
        bool work = false;
        std::optional<std::chrono::steady_clock::time_point> next;
        for (std::size_t i = 0; i < all.size(); ++i) {
            first[i] = fds.size();
            all[i]->AddPollFds(fds);
            work = work || all[i]->HasWork();
            const auto due = all[i]->NextDue();
            if (due && (!next || *due < *next)) {
                next = due;
            }
        }
        first[all.size()] = fds.size();
        if (!work) {
            return;  // nothing to serve
        }
        const int ready = ::poll(fds.data(), fds.size(), PollTimeout(next));
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (ready < 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            char drain[64];
            while (::read(wake_read_, drain, sizeof drain) > 0) {
            }
        }
        // Every part runs its step, also without events: its delayed replies may be due.
        const std::span<const pollfd> polled(fds);
        for (std::size_t i = 0; i < all.size(); ++i) {
            all[i]->HandlePolled(polled.subspan(first[i], first[i + 1] - first[i]));
        }
    }
}

}  // namespace nodesim
