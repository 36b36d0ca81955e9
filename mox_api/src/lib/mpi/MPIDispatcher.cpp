// The leader's dispatcher: request broadcasts and the receive thread that
// hands the followers' answers to their requests (a dispatching thread takes
// the answers to a request without payload itself when they come at once).
#include <mpi.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/sys/PollBackoff"

namespace kivo::mox_api {

static_assert(std::is_same_v<MPI_Comm, int>, "MPI_COMM_LEADER_FOLLOWER holds an MPICH communicator handle");

// Never destroyed: the detached receive thread may use it while the process
// ends, after static destructors have run.
runtime::RwLock<MPIDispatcher>& mpi_dispatcher = *new runtime::RwLock<MPIDispatcher>();

namespace {

// Written once by ensure_mpi_init while other threads may already test it.
MPI_Comm leader_follower_comm() {
  return std::atomic_ref<int>(mpi_util::MPI_COMM_LEADER_FOLLOWER).load(std::memory_order_acquire);
}

// MPI calls on the communicator are valid only between start-up and
// finalisation, and once ensure_mpi_init has created it.
bool communicator_ready() {
  int initialized = 0;
  int finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  return initialized != 0 && finalized == 0 && leader_follower_comm() != 0;
}

// How long a dispatching thread polls for the answers to its request
// before it leaves them to the receive thread.
constexpr auto kAnswerInPlace = std::chrono::microseconds(50);

int largest_tag() {
  void* value = nullptr;
  int found = 0;
  MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_TAG_UB, &value, &found);
  return found != 0 ? *static_cast<int*>(value) : 32767;  // 32767: the least MPI guarantees
}

// A broadcast this process takes part in, polled as MPI's own wait would,
// but yielding between polls where the job's ranks share cores (job_wait).
void wait_for_transfer(MPI_Request& request) {
  qv::PollBackoff backoff(job_wait(kTransferBackoff));
  for (int done = 0; MPI_Test(&request, &done, MPI_STATUS_IGNORE), done == 0;) backoff.pause();
}

// The body the follower sent after its header, whatever its length: learnt
// from the matched message, so that a wrong announcement can neither
// desynchronise the stream nor make us read past what arrived. It follows
// its header at once, and is probed for as a transfer is waited for.
ReceivedBody receive_body(int rank, int tag) {
  MPI_Message message;
  MPI_Status status;
  qv::PollBackoff backoff(job_wait(kTransferBackoff));
  for (int found = 0; MPI_Improbe(rank, tag, leader_follower_comm(), &found, &message, &status), found == 0;) {
    backoff.pause();
  }
  MPI_Count length = 0;
  MPI_Get_count_c(&status, MPI_BYTE, &length);
  ReceivedBody body;
  body.length = static_cast<uint64_t>(length);
  body.bytes = std::make_unique_for_overwrite<std::byte[]>(static_cast<size_t>(length));
  MPI_Mrecv_c(body.bytes.get(), length, MPI_BYTE, &message, MPI_STATUS_IGNORE);
  return body;
}

// The receive thread polls MPI only while some request waits for answers;
// otherwise it sleeps here, leaving the MPI library's lock and a core to the
// threads that send and to the rest of the machine. Never destroyed, like
// the dispatcher.
struct ReceiveGate {
  std::mutex mutex;
  std::condition_variable wake;
  // Counts announcements, so that a thread polling for an older request
  // learns that a newer one waits as well.
  std::atomic<uint64_t> announcements{0};

  // Returns once `has_requests()` holds. No spin first: the thread that this
  // one wakes with the last answer tends to run on this core, and would wait
  // for the spin.
  template <typename HasRequests>
  void wait_for_requests(HasRequests&& has_requests) {
    std::unique_lock<std::mutex> idle(mutex);
    wake.wait(idle, has_requests);
  }

  void announce_request() {
    announcements.fetch_add(1, std::memory_order_release);
    { std::lock_guard<std::mutex> ordered(mutex); }  // a waiter is either asleep or yet to look
    wake.notify_all();
  }
};

ReceiveGate& receive_gate() {
  static ReceiveGate& gate = *new ReceiveGate();
  return gate;
}

std::string dispatch_exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of an unknown type";
  }
}

}  // namespace

// The receive thread's state: one response slot per follower, and whether
// its next answer is awaited. Answers are matched by probe before they are
// received, so that one of any length is taken whole: a posted receive of
// the header's size would end the job through MPI's error handling on a
// longer message.
struct MPIDispatcher::Receiver {
  explicit Receiver(int ranks)
      : followers(ranks > 1 ? ranks - 1 : 0),
        slots(static_cast<size_t>(followers)),
        awaited(static_cast<size_t>(followers), false),
        indices(static_cast<size_t>(followers)),
        lengths(static_cast<size_t>(followers), 0),
        stopped(static_cast<size_t>(followers), false),
        tag_limit(largest_tag()) {}

  // Answers that arrived now: how many (their indices in `indices`, their
  // lengths in `lengths`), 0, or MPI_UNDEFINED when no answer is awaited.
  int test_some() {
    int completed = 0;
    bool any_awaited = false;
    for (int index = 0; index < followers; ++index) {
      if (!awaited[index]) continue;
      any_awaited = true;
      int found = 0;
      MPI_Message message;
      MPI_Status status;
      MPI_Improbe(index + 1, 0, leader_follower_comm(), &found, &message, &status);
      if (found == 0) continue;
      MPI_Count length = 0;
      MPI_Get_count_c(&status, MPI_BYTE, &length);
      receive_header(index, message, length);
      awaited[index] = false;
      indices[completed++] = index;
    }
    return any_awaited ? completed : MPI_UNDEFINED;
  }

  // Into the slot; of a header longer than the slot only the slot's worth is
  // kept, which still names the request it answers.
  void receive_header(int index, MPI_Message& message, MPI_Count length) {
    lengths[index] = static_cast<uint64_t>(length);
    if (lengths[index] <= sizeof(FollowerResponse)) {
      MPI_Mrecv_c(&slots[index], length, MPI_BYTE, &message, MPI_STATUS_IGNORE);
      return;
    }
    auto whole = std::make_unique_for_overwrite<std::byte[]>(static_cast<size_t>(length));
    MPI_Mrecv_c(whole.get(), length, MPI_BYTE, &message, MPI_STATUS_IGNORE);
    std::memcpy(&slots[index], whole.get(), sizeof(FollowerResponse));
  }

  // Waits for some answers, as test_some reports them, polling ever less
  // often (kAnswerBackoff), not spinning as MPI's own wait would. A request
  // announced meanwhile is polled for at once again.
  int wait_some(const std::atomic<uint64_t>& announcements) {
    qv::PollBackoff backoff(job_wait(kAnswerBackoff));
    uint64_t seen = announcements.load(std::memory_order_acquire);
    for (;;) {
      if (const int completed = test_some(); completed != 0) return completed;
      if (const uint64_t now_seen = announcements.load(std::memory_order_acquire); now_seen != seen) {
        seen = now_seen;
        backoff.restart();
      }
      backoff.pause();
    }
  }

  // Past a short header's end the slot holds an earlier answer.
  bool whole_header(int index) const { return lengths[index] == sizeof(FollowerResponse); }
  bool names_request(int index) const {
    return lengths[index] >= offsetof(FollowerResponse, request_id) + sizeof(uint64_t);
  }

  // The follower's next answer is awaited.
  void post(int index) { awaited[index] = true; }

  // The answer in slot `index`: its body received (or refused) and checked.
  AnswerResult read_answer(int index) {
    const FollowerResponse& header = slots[index];
    if (!whole_header(index)) {
      return {0, qv::Error("The follower sent a response header of {} bytes, not {}", lengths[index],
                           sizeof(FollowerResponse))};
    }
    ReceivedBody body;
    if (header.has_body == 1) {
      if (header.body_tag < 0 || header.body_tag > tag_limit) {
        return {0, qv::Error("The follower announced a body with tag {}, which is no MPI tag", header.body_tag)};
      }
      try {
        body = receive_body(index + 1, header.body_tag);
      } catch (...) {
        return {0, qv::Error("Receiving the follower's body failed: {}", dispatch_exception_text(std::current_exception()))};
      }
    }
    return answer_result(header, std::move(body));
  }

  int followers;
  std::vector<FollowerResponse> slots;
  std::vector<bool> awaited;
  std::vector<int> indices;
  std::vector<uint64_t> lengths;  // of the answer in each slot
  std::vector<bool> stopped;
  int stopped_count = 0;
  int tag_limit;
};

int MPIDispatcher::rank() const {
  if (!communicator_ready()) return 0;
  int rank = 0;
  MPI_Comm_rank(leader_follower_comm(), &rank);
  return rank;
}

int MPIDispatcher::world_size() const {
  if (!communicator_ready()) return 0;
  int size = 0;
  MPI_Comm_size(leader_follower_comm(), &size);
  return size;
}

void MPIDispatcher::dispatch_mpi_broadcast_internal(OnResponse on_response, OnComplete on_complete,
                                                    FollowerCommand command, qv::span<const std::byte> payload) {
  send_request(std::move(on_response), std::move(on_complete), command.func_id,
               qv::span<const std::byte>(command.params), payload);
}

void MPIDispatcher::send_request(OnResponse on_response, OnComplete on_complete, FuncId func_id,
                                 qv::span<const std::byte> params, qv::span<const std::byte> payload) {
  if (!communicator_ready()) log_internal::throw_error("Dispatches need MPI: enable scale-out mode first");
  if (const int my_rank = rank(); my_rank != 0) {
    log_internal::throw_error("Dispatches only allowed from leader (rank = 0), but found rank: " +
                              std::to_string(my_rank));
  }
  // Nothing would answer, nor read the broadcast.
  if (followers_stopped_.load()) log_internal::throw_error("Every follower has stopped; no request can reach them");
  if (payload.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    log_internal::throw_error(qv::format("A payload of {} bytes is 2^31 bytes or more", payload.size()));
  }
  if (params.size() > kParamsAreaSize) {
    log_internal::throw_error("Request parameters past the header's parameter area - broken invariant");
  }
  // While MPI finalises it keeps no thread's calls apart from this one's: the
  // receive thread is held off MPI from before the header leaves until every
  // answer is in, and this thread takes them all.
  std::unique_lock<std::mutex> sole_caller(receiving_, std::defer_lock);
  if (finalizing_.load()) sole_caller.lock();
  const uint64_t id = next_request_id_.fetch_add(1);
  // Registered before the header leaves: no answer can arrive before its entry.
  {
    auto pending = pending_.lock();
    pending->try_emplace(id, response_promise{std::move(on_response), std::move(on_complete), 0, {}});
  }
  // The followers read the header straight from this memory: each line
  // this core rewrote must leave its cache first, which for all 8,512 bytes
  // would cost more than the rest of a short request's round trip. Only the
  // parameters in use are written, and the zeros of the previous ones.
  FollowerCommand& command = *sent_;
  command.func_id = func_id;
  command.payload_size = payload.size();
  command.request_id = id;
  if (!params.empty()) std::memcpy(command.params, params.data(), params.size());
  if (sent_params_ > params.size()) std::memset(command.params + params.size(), 0, sent_params_ - params.size());
  sent_params_ = params.size();
  MPI_Request request;
  MPI_Ibcast(sent_.get(), sizeof(FollowerCommand), MPI_BYTE, 0, leader_follower_comm(), &request);
  wait_for_transfer(request);
  if (!payload.empty()) {
    MPI_Ibcast(const_cast<std::byte*>(payload.data()), static_cast<int>(payload.size()), MPI_PACKED, 0,
               leader_follower_comm(), &request);
    wait_for_transfer(request);
  }
  if (sole_caller.owns_lock() && receiver_ != nullptr) {
    (void)take_answers(*receiver_, id, std::chrono::steady_clock::time_point::max());
    return;
  }
  // A request without payload is mostly answered within microseconds: its
  // caller receives the answers itself, unless the receive thread is busy
  // receiving, rather than pay for waking that thread and being woken by it.
  if (payload.empty() && answer_in_place(id)) return;
  // Woken only now: polling during the broadcast would contend for MPI's
  // lock, and the answers wait in MPI until they are received.
  receive_gate().announce_request();
}

void MPIDispatcher::launch_leader_receive_thread() {
  if (const int my_rank = rank(); my_rank != 0) {
    log_internal::throw_error("leader_receive_thread should only be launched on the leader (rank 0) but my_rank is: " +
                              std::to_string(my_rank));
  }
  // Built before the thread runs, so that a thread that finalises MPI can take
  // the answers itself whether or not this one has started. Never destroyed:
  // a dispatching thread may still look at it after the receive thread ended.
  {
    std::lock_guard<std::mutex> polling(receiving_);
    receiver_ = new Receiver(world_size());
    for (int i = 0; i < receiver_->followers; ++i) receiver_->post(i);
  }
  receive_thread_ = std::thread([this] {
    // Its pauses between polls are microseconds; the default timer slack of
    // this thread alone would stretch each by up to 50.
    (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    try {
      leader_receive_thread();
    } catch (...) {
      log_internal::warn("The receive thread of the followers' answers stopped: " +
                         dispatch_exception_text(std::current_exception()));
    }
  });
  receive_thread_.detach();
  receive_thread_started = true;
}

void MPIDispatcher::leader_receive_thread() {
  if (const int my_rank = rank(); my_rank != 0) {
    log_internal::throw_error("leader_receive_thread should only be launched on the leader (rank 0) but my_rank is: " +
                              std::to_string(my_rank));
  }
  Receiver* started = nullptr;
  {
    std::lock_guard<std::mutex> polling(receiving_);
    started = receiver_;
  }
  // Each follower stops on its own `last`; the thread ends when all have, or
  // once MPI finalises: the finalising thread then takes the answers itself.
  if (started == nullptr || started->followers == 0) return;
  Receiver& receiver = *started;
  for (;;) {
    receive_gate().wait_for_requests([this] { return followers_stopped_.load() || !pending_.lock()->empty(); });
    std::lock_guard<std::mutex> polling(receiving_);
    if (finalizing_.load() || receiver.stopped_count == receiver.followers) return;
    // A dispatching thread may have received every answer in the meantime.
    if (pending_.lock()->empty()) continue;
    const int completed = receiver.wait_some(receive_gate().announcements);
    if (completed == MPI_UNDEFINED) return;
    for (int k = 0; k < completed; ++k) handle_answer(receiver, receiver.indices[k]);
  }
}

bool MPIDispatcher::answer_in_place(uint64_t id) {
  std::unique_lock<std::mutex> polling(receiving_, std::try_to_lock);
  if (!polling.owns_lock() || receiver_ == nullptr) return false;
  if (!take_answers(*receiver_, id, std::chrono::steady_clock::now() + kAnswerInPlace)) return false;
  return pending_.lock()->empty() && !followers_stopped_.load();
}

bool MPIDispatcher::take_answers(Receiver& receiver, uint64_t id, std::chrono::steady_clock::time_point until) {
  // Pauses as the receive thread does: where ranks share cores, a follower
  // on this core answers only once this thread yields it.
  qv::PollBackoff backoff(job_wait(kAnswerBackoff));
  while (pending_.lock()->contains(id)) {
    const int completed = receiver.test_some();
    if (completed == MPI_UNDEFINED) return false;
    for (int k = 0; k < completed; ++k) handle_answer(receiver, receiver.indices[k]);
    if (completed == 0 && std::chrono::steady_clock::now() >= until) return false;
    if (completed == 0) backoff.pause();
  }
  return true;
}

void MPIDispatcher::handle_answer(Receiver& receiver, int index) {
  const FollowerResponse& header = receiver.slots[index];
  const auto rank = static_cast<uint32_t>(index + 1);
  auto pending = pending_.lock();
  AnswerResult answer = receiver.read_answer(index);
  const bool last = receiver.whole_header(index) && header.last != 0;
  // Known before the completion below wakes a caller, who may dispatch next.
  if (last) {
    if (!receiver.stopped[index]) ++receiver.stopped_count;
    receiver.stopped[index] = true;
    if (receiver.stopped_count == receiver.followers) followers_stopped_.store(true);
  }
  // A header too short to name its request answers the oldest one this
  // follower has not answered: followers answer in the order of the requests.
  auto entry = pending->end();
  if (receiver.names_request(index)) {
    entry = pending->find(header.request_id);
  } else {
    for (auto it = pending->begin(); it != pending->end(); ++it) {
      const bool answered = index < static_cast<int>(it->second.answered.size()) && it->second.answered[index];
      if (!answered && (entry == pending->end() || it->first < entry->first)) entry = it;
    }
  }
  if (entry == pending->end() && !receiver.names_request(index)) {
    log_internal::warn(qv::format("An answer of rank {}, while no request waits for it, is dropped", rank));
  } else if (entry == pending->end()) {
    log_internal::warn(qv::format("An answer of rank {} to request {}, which is not pending, is dropped", rank,
                                  header.request_id));
  } else {
    response_promise& request = entry->second;
    auto respond = [&](uint64_t size, ResponseBody response) {
      try {
        request.on_response(rank, size, std::move(response));
      } catch (...) {
        log_internal::warn("Handling an answer of rank " + std::to_string(rank) +
                           " failed: " + dispatch_exception_text(std::current_exception()));
      }
    };
    request.answered.resize(static_cast<size_t>(receiver.followers), false);
    if (request.answered[index]) {
      // A follower's second answer stands for no other follower: the request
      // still waits for theirs, and fails.
      respond(0, qv::Error("The follower answered request {} more than once", entry->first));
    } else {
      request.answered[index] = true;
      ++request.responses;
      respond(answer.size, std::move(answer.response));
    }
    if (request.responses == static_cast<uint32_t>(receiver.followers)) {
      try {
        request.on_complete();
      } catch (...) {
        log_internal::warn("Completing request " + std::to_string(entry->first) +
                           " failed: " + dispatch_exception_text(std::current_exception()));
      }
      pending->erase(entry);
    }
  }
  if (!last) receiver.post(index);
}

}  // namespace kivo::mox_api
