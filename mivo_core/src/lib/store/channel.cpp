#include "mivo/task_store.hpp"

namespace mivo {

// Closing on the last sender's exit is what lets the worker finish.
struct DbSender::Link {
  explicit Link(std::shared_ptr<MpscQueue<DbMsg>> q) : queue(std::move(q)) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { queue->close(); }

  std::shared_ptr<MpscQueue<DbMsg>> queue;
};

bool DbSender::send(DbMsg message) const { return link_ != nullptr && link_->queue->push(std::move(message)); }

namespace {

// Refuses further messages and drops the queued ones, so a pending reload
// reply is released at once instead of when the last sender goes.
void shut(const std::shared_ptr<MpscQueue<DbMsg>>& queue) {
  if (queue == nullptr) return;
  queue->close();
  while (queue->try_pop()) {
  }
}

}  // namespace

DbReceiver& DbReceiver::operator=(DbReceiver&& other) noexcept {
  if (this != &other) {
    shut(queue_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

DbReceiver::~DbReceiver() { shut(queue_); }

std::optional<DbMsg> DbReceiver::receive() {
  if (queue_ == nullptr) return std::nullopt;
  return queue_->pop();
}

std::pair<DbSender, DbReceiver> db_channel() {
  auto queue = std::make_shared<MpscQueue<DbMsg>>();
  DbSender sender;
  sender.link_ = std::make_shared<DbSender::Link>(queue);
  DbReceiver receiver;
  receiver.queue_ = std::move(queue);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace mivo
