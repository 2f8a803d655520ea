/*
 * Implements the recording connector and the registry wrapper that makes it. Each
 * RecordingConnector takes a count on the service's Jobs and parks a jthread on its stop token.
 * Stop works only on its first call, serialised by stopMutex_: it runs onStopping, requests and
 * joins the thread, marks the connector stopped and journals it. RecordingConnectors registers one
 * constructor for both type names, which numbers connectors in order of making. runDuringHeldStop
 * uses that hook and two latches to overlap a stop with other work.
 */
#include "bridge/core/connector_testing.h"

#include <condition_variable>
#include <future>
#include <latch>
#include <utility>

#include "bridge/core/pcm_packet.h"
#include "bridge/core/service.h"

namespace bridge::core::testing {

RecordingConnector::RecordingConnector(std::string type, int id, BridgeService& service,
                                       ConnectorConfig& config, PacketReader& reader,
                                       RecordingConnectors& owner)
    : type_(std::move(type)),
      id_(id),
      service_(service),
      config_(config),
      reader_(reader),
      owner_(owner) {
    // The count is taken before the thread exists and run releases it as its last step, so a wait
    // on Jobs covers the whole thread.
    service_.Jobs.Add(1);
    std::promise<void> started;
    std::future<void> running = started.get_future();
    // The promise is fulfilled before run, so running.wait() returns as soon as the thread
    // executes; onRunning may still be running when the constructor returns.
    thread_ = std::jthread([this, started = std::move(started)](std::stop_token stop) mutable {
        started.set_value();
        run(stop);
    });
    running.wait();
}

RecordingConnector::~RecordingConnector() {
    Stop(Error());
}

void RecordingConnector::run(std::stop_token stop) {
    if (owner_.onRunning) owner_.onRunning(*this);
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // The predicate is never true, so only the stop token ends this wait; the local mutex exists
    // only because the wait needs one.
    stopped.wait(lock, stop, [] { return false; });
    lock.unlock();
    service_.Jobs.Done();
}

LastError RecordingConnector::GetLastError() {
    std::lock_guard lock(mutex_);
    return lastError_;
}

std::int64_t RecordingConnector::GetUptimeSec() {
    std::lock_guard lock(mutex_);
    return uptime_;
}

bool RecordingConnector::IsReady() {
    std::lock_guard lock(mutex_);
    return ready_;
}

bool RecordingConnector::IsReceiving() {
    std::lock_guard lock(mutex_);
    return receiving_;
}

bool RecordingConnector::IsSending() {
    std::lock_guard lock(mutex_);
    return sending_;
}

void RecordingConnector::Stop(Error) {
    std::lock_guard stopLock(stopMutex_);
    // Holding stopMutex_ across this check and the join makes a concurrent second Stop wait for
    // the first and then return without joining again.
    if (stopped()) return;
    // Runs before request_stop, so a test that holds the stop here still sees the thread waiting
    // and stopped() false.
    if (owner_.onStopping) owner_.onStopping(*this);
    thread_.request_stop();
    thread_.join();
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        ready_ = false;
    }
    owner_.note("stop " + std::to_string(id_));
}

Error RecordingConnector::WritePacket(PcmPacket* packet, bool force) {
    WrittenPacket seen;
    seen.force = force;
    seen.end = packet == nullptr;
    if (packet != nullptr) {
        seen.sampleRate = packet->GetSampleRate();
        seen.channelsNum = packet->GetChannelsNum();
        seen.data = *packet->GetData();
    }
    // The journal and written_ are updated before the stopped check, so refused calls appear in
    // both.
    owner_.note("write " + std::to_string(id_));
    std::lock_guard lock(mutex_);
    written_.push_back(std::move(seen));
    if (stopped_) return Error("connector is stopped");
    // The caller's packet is changed in place under mutex_; a conversion error is returned instead
    // of writeResult_.
    if (convertsTo8kMono_ && packet != nullptr) {
        if (Error err = packet->ConvertToMono()) return err;
        if (Error err = packet->Downsample(8000)) return err;
    }
    return writeResult_;
}

void RecordingConnector::setReady(bool ready) {
    std::lock_guard lock(mutex_);
    ready_ = ready;
}

void RecordingConnector::setUptime(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    uptime_ = seconds;
}

void RecordingConnector::setReceiving(bool receiving) {
    std::lock_guard lock(mutex_);
    receiving_ = receiving;
}

void RecordingConnector::setSending(bool sending) {
    std::lock_guard lock(mutex_);
    sending_ = sending;
}

void RecordingConnector::setLastError(LastError last) {
    std::lock_guard lock(mutex_);
    lastError_ = std::move(last);
}

void RecordingConnector::setWriteResult(Error result) {
    std::lock_guard lock(mutex_);
    writeResult_ = std::move(result);
}

void RecordingConnector::setConvertsTo8kMono(bool convert) {
    std::lock_guard lock(mutex_);
    convertsTo8kMono_ = convert;
}

std::vector<WrittenPacket> RecordingConnector::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

bool RecordingConnector::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

RecordingConnectors::RecordingConnectors() {
    for (std::string_view type : {JpsConnectorType, KyltoConnectorType}) {
        ConnectorInit(type,
                      [this, type](BridgeService& service, ConnectorConfig& config,
                                   PacketReader& reader) -> std::unique_ptr<RadioClient> {
                          int id;
                          {
                              std::lock_guard lock(mutex_);
                              id = static_cast<int>(made_.size());
                          }
                          // No lock is held while the connector is built, because its constructor
                          // blocks until the connection thread runs.
                          auto connector = std::make_unique<RecordingConnector>(
                              std::string(type), id, service, config, reader, *this);
                          {
                              std::lock_guard lock(mutex_);
                              made_.push_back(connector.get());
                          }
                          if (onMade) onMade(*connector);
                          return connector;
                      });
    }
}

// Clearing both names drops the lambdas that capture this object, so a later NewConnector cannot
// reach it.
RecordingConnectors::~RecordingConnectors() {
    ConnectorInit(JpsConnectorType, nullptr);
    ConnectorInit(KyltoConnectorType, nullptr);
}

std::vector<RecordingConnector*> RecordingConnectors::madeConnectors() const {
    std::lock_guard lock(mutex_);
    return made_;
}

std::vector<std::string> RecordingConnectors::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

void RecordingConnectors::note(std::string entry) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(entry));
}

LinkConfig linkOf(std::string name, const std::vector<std::string>& types, std::string priority) {
    LinkConfig config;
    config.Name = std::move(name);
    config.Priority = std::move(priority);
    for (const std::string& type : types) {
        ConnectorConfig& connector = config.Connectors.emplace_back();
        connector.Type = type;
    }
    return config;
}

void runDuringHeldStop(RecordingConnectors& connectors, const std::function<void()>& stop,
                       const std::function<void()>& during) {
    std::latch held(1);
    // The first stopping connector releases held; duringStarted is released by the other thread,
    // which keeps that Stop blocked until during has begun.
    std::latch duringStarted(1);
    std::once_flag first;
    connectors.onStopping = [&](RecordingConnector&) {
        // Only the first Stop waits; later stops in the same run pass straight through.
        std::call_once(first, [&] {
            held.count_down();
            duringStarted.wait();
        });
    };
    std::jthread stopper(stop);
    held.wait();
    std::jthread other([&] {
        duringStarted.count_down();
        during();
    });
    stopper.join();
    other.join();
    // Cleared only after both threads end, since the hook refers to the latches and flag on this
    // stack.
    connectors.onStopping = nullptr;
}

}  // namespace bridge::core::testing
