#include "decode/pool.h"

#include <algorithm>

namespace corvane::decode {

int DecodePool::DefaultMaxThreads(unsigned cores) {
  // On two cores a second decoder would take the core the receiver and the window run on.
  return cores <= 2 ? 1 : kMaxDefaultThreads;
}

base::Result<std::unique_ptr<DecodePool>> DecodePool::Create(int threads) {
  if (threads < 0 || threads > kMaxThreads) {
    return base::Error(base::ErrorCode::kInvalidArgument, "decode threads must be 0 to 16");
  }
  const bool fixed = threads > 0;
  const int max = fixed ? threads : DefaultMaxThreads(std::thread::hardware_concurrency());
  std::unique_ptr<DecodePool> pool(new DecodePool(max, fixed));
  base::MutexLock lock(&pool->mu_);
  // One decoder always, so that a failure to make one shows at start-up; the rest of a fixed
  // count too, so that they take turns from the first frame.
  for (int i = 0; i < (fixed ? max : 1); ++i) {
    if (auto st = pool->StartWorkerLocked(); !st.ok()) return st.error();
  }
  return pool;
}

DecodePool::DecodePool(int max_threads, bool fixed) : max_threads_(max_threads), fixed_(fixed) {}

DecodePool::~DecodePool() { Close(); }

// A decode in progress is not interrupted: the scan budget bounds how long it can take.
void DecodePool::Close() {
  std::vector<std::jthread*> threads;
  {
    base::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    pending_.reset();
    for (auto& w : workers_) threads.push_back(&w->thread);
  }
  // Outside the lock: each stop callback takes it.
  for (std::jthread* t : threads) t->request_stop();
  for (std::jthread* t : threads) t->join();
}

base::Status DecodePool::StartWorkerLocked() {
  auto dec = Decoder::Create();
  if (!dec.ok()) return dec.error();
  auto w = std::make_unique<Worker>();
  w->dec = std::move(*dec);
  Worker* raw = w.get();
  const int index = static_cast<int>(workers_.size());
  w->thread =
      std::jthread([this, raw, index](const std::stop_token& stop) { Run(raw, index, stop); });
  workers_.push_back(std::move(w));
  return {};
}

int DecodePool::threads_started() const {
  base::MutexLock lock(&mu_);
  return static_cast<int>(workers_.size());
}

void DecodePool::Begin() {
  base::MutexLock lock(&mu_);
  ++run_;
}

void DecodePool::End() {
  {
    base::MutexLock lock(&mu_);
    ++run_;
    pending_.reset();
    for (Worker* w : in_order_) {
      // Finished results go now; a decode in progress ends on its own and is dropped then.
      if (w->state == State::kDone) FreeLocked(w);
    }
    in_order_.clear();
  }
  NotifyWakers();
}

void DecodePool::AssignLocked(Worker* w, Job job) {
  w->job = std::move(job);
  w->sequence = next_sequence_++;
  w->run = run_;
  w->state = State::kBusy;
  in_order_.push_back(w);
}

size_t DecodePool::Submit(Job job) {
  size_t replaced = 0;
  {
    base::MutexLock lock(&mu_);
    if (closed_) return 1;
    Worker* idle = nullptr;
    for (auto& w : workers_) {
      if (w->state == State::kIdle && (idle == nullptr || w->idle_since > idle->idle_since)) {
        idle = w.get();
      }
    }
    if (idle == nullptr && static_cast<int>(workers_.size()) < max_threads_ && !fixed_) {
      // Every decoder is busy as a frame arrives: the stream is faster than they are.
      if (StartWorkerLocked().ok()) idle = workers_.back().get();
    }
    if (idle != nullptr) {
      AssignLocked(idle, std::move(job));
    } else {
      replaced = pending_ ? 1 : 0;
      pending_ = std::move(job);
    }
  }
  cv_.notify_all();
  return replaced;
}

bool DecodePool::ReadyLocked() const {
  return !in_order_.empty() && in_order_.front()->state == State::kDone;
}

bool DecodePool::Ready() const {
  base::MutexLock lock(&mu_);
  return ReadyLocked();
}

void DecodePool::FreeLocked(Worker* w) {
  w->done = Decoded();
  w->state = State::kIdle;
  w->idle_since = ++idle_clock_;
  if (pending_ && !closed_) {
    Job job = std::move(*pending_);
    pending_.reset();
    AssignLocked(w, std::move(job));
  }
}

std::optional<DecodePool::Decoded> DecodePool::TakeResult() {
  std::optional<Decoded> out;
  {
    base::MutexLock lock(&mu_);
    if (!ReadyLocked()) return std::nullopt;
    Worker* w = in_order_.front();
    in_order_.erase(in_order_.begin());
    out = std::move(w->done);
    FreeLocked(w);
  }
  cv_.notify_all();
  return out;
}

namespace {

DecodePool::Decoded DecodeJob(Decoder* dec, DecodePool::Job* job) {
  DecodePool::Decoded out;
  const auto start = std::chrono::steady_clock::now();
  auto layout = CheckFrame(job->frame.jpeg);
  if (!layout.ok()) {
    out.frame = layout.error();
  } else {
    TrimToImage(&job->frame.jpeg, *layout);
    out.source_width = layout->width;
    out.source_height = layout->height;
    const Scale scale =
        PickScale(layout->width, layout->height, job->need_width, job->need_height);
    bool done = false;
    if (job->yuv) {
      out.frame = dec->DecodeYuv(job->frame.jpeg, *layout, job->frame.timestamp, scale);
      // Another subsampling is decoded to RGB as usual.
      done = out.frame.ok() || out.frame.error().code() != base::ErrorCode::kUnsupported;
    }
    if (!done) {
      out.frame = dec->Decode(job->frame.jpeg, *layout, job->frame.timestamp, job->order, scale);
    }
  }
  out.decode_time = std::chrono::steady_clock::now() - start;
  if (out.frame.ok()) {
    out.frame->read_end = job->frame.read_end;
    // The payload moves into shared ownership, its bytes untouched, for the window to keep.
    out.frame->jpeg = std::make_shared<const base::Bytes>(std::move(job->frame.jpeg));
  }
  return out;
}

}  // namespace

void DecodePool::Run(Worker* w, int index, const std::stop_token& stop) {
  std::stop_callback wake(stop, [this] {
    { base::MutexLock lock(&mu_); }  // a worker between its test and its wait sees the stop
    cv_.notify_all();
  });
  while (true) {
    Job job;
    {
      base::MutexLock lock(&mu_);
      while (!stop.stop_requested() && w->state != State::kBusy) cv_.wait(mu_);
      if (stop.stop_requested()) return;
      job = std::move(*w->job);
      w->job.reset();
    }
    // The decoder and its buffer are this thread's while the worker is busy.
    Decoded done = DecodeJob(w->dec.get(), &job);
    done.worker = index;
    {
      base::MutexLock lock(&mu_);
      done.sequence = w->sequence;
      if (w->run != run_) {
        FreeLocked(w);  // the run ended while this frame was decoded: nobody takes it
      } else {
        w->done = std::move(done);
        w->state = State::kDone;
      }
    }
    NotifyWakers();
  }
}

}  // namespace corvane::decode
