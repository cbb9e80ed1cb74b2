// The Event channel and the JSON text of each event.
#include <tuple>

#include "mivo/event.hpp"
#include "mivo/json_writer.hpp"

namespace mivo {

std::string_view Event::type_name() const {
  constexpr const auto& shape = json::shape_of<Event>;
  std::string_view name;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index() == I ? (name = std::get<I>(shape.alternatives).name, true) : false) || ...);
  }(std::make_index_sequence<std::variant_size_v<EventVariant>>{});
  return name;
}

std::string event_json(const Event& event) { return json::write(event); }

void append_event_json(std::string& out, const Event& event) { json::append(out, event); }

namespace event {

// Closing on the last sender's exit lets the receiver see the end.
struct Sender::Link {
  explicit Link(std::shared_ptr<MpscQueue<Event>> q) : queue(std::move(q)) {}
  // A copy would close the shared queue when it went away, while other senders still used it.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { queue->close(); }

  std::shared_ptr<MpscQueue<Event>> queue;
};

// A Sender without a link, such as a default-constructed one, reports false instead of failing.
bool Sender::send(Event event) const { return link_ != nullptr && link_->queue->push(std::move(event)); }

namespace {

// Refuses further events and drops the queued ones.
void shut(const std::shared_ptr<MpscQueue<Event>>& queue) {
  if (queue == nullptr) return;
  // Closing comes before draining, so that no push can refill the queue behind the loop.
  queue->close();
  while (queue->try_pop()) {
  }
}

}  // namespace

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    // The old queue is shut before it is replaced; otherwise its senders would go on filling a
    // queue that nobody reads. The self-assignment check keeps a receiver from shutting its own
    // queue.
    shut(queue_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Receiver::~Receiver() { shut(queue_); }

std::optional<Event> Receiver::receive() {
  // A receiver that was moved from has no queue and reports the end at once instead of waiting.
  if (queue_ == nullptr) return std::nullopt;
  return queue_->pop();
}

std::optional<Event> Receiver::receive_for(std::chrono::milliseconds timeout) {
  if (queue_ == nullptr) return std::nullopt;
  return queue_->pop_for(timeout);
}

std::optional<Event> Receiver::try_receive() {
  if (queue_ == nullptr) return std::nullopt;
  return queue_->try_pop();
}

std::pair<Sender, Receiver> channel() {
  auto queue = std::make_shared<MpscQueue<Event>>();
  Sender sender;
  // The one Link for this queue. It and the receiver each share ownership, so the queue outlives
  // whichever side goes first.
  sender.link_ = std::make_shared<Sender::Link>(queue);
  Receiver receiver;
  receiver.queue_ = std::move(queue);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace event
}  // namespace mivo
