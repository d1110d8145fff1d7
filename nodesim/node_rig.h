// Several simulated nodes served from one thread and one poll() loop.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "node_server.h"

namespace nodesim {

// Each node is a NodeServer of its own (own state, faults, channels); the rig only runs their
// loops as one. A delayed reply waits in its node's timed queue, so it never holds up another
// node. Add and open the nodes, then Run() on this thread or Start() a thread of its own.
class NodeRig {
public:
    NodeRig();
    ~NodeRig();
    NodeRig(const NodeRig&) = delete;
    NodeRig& operator=(const NodeRig&) = delete;

    // Adds a node; call before Run/Start. The reference stays valid for the rig's life.
    NodeServer& Add(ServerOptions options);
    [[nodiscard]] std::size_t size() const { return nodes_.size(); }
    // Node `index`, from 0.
    [[nodiscard]] NodeServer& node(std::size_t index) { return *nodes_.at(index); }
    // Adds a part that serves in the same loop, after the nodes in each round (the control of
    // a running rig); call before Run/Start. The rig keeps it until it ends, the nodes after.
    LoopPart& AddPart(std::unique_ptr<LoopPart> part);

    // Serves until RequestStop(). Returns at once if no node has anything open.
    void Run();
    void Start();
    // Asks the loop to end; safe from a signal handler.
    void RequestStop() noexcept;
    // RequestStop() and wait for the thread started by Start().
    void Stop();

private:
    void Serve();

    std::vector<std::unique_ptr<NodeServer>> nodes_;
    std::vector<std::unique_ptr<LoopPart>> parts_;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace nodesim
