// Steps of a plan run side by side, their outcomes taken in plan order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace compute::reconcile {

// Runs work(i) for every i in [0, n), up to width at once on threads of their
// own, and hands each outcome to take(i, outcome) on the calling thread in
// index order, as soon as it and every one before it are there. Steps with the
// same key run one after the other, in index order: they act on the same VM.
// With width 1, or fewer than two steps, all runs on the calling thread as
// work(0), take(0), work(1), take(1), ... An exception of work or take is
// thrown again on the calling thread once every thread has ended; the
// outcomes after it are not taken.
template <typename Outcome>
void SideBySide(size_t n, size_t width, const std::function<std::string_view(size_t)>& key,
                const std::function<Outcome(size_t)>& work,
                const std::function<void(size_t, Outcome&)>& take) {
  if (width <= 1 || n < 2) {
    for (size_t i = 0; i < n; ++i) {
      Outcome outcome = work(i);
      take(i, outcome);
    }
    return;
  }
  std::vector<std::vector<size_t>> chains;
  std::unordered_map<std::string_view, size_t> chainOf;
  for (size_t i = 0; i < n; ++i) {
    auto [at, fresh] = chainOf.try_emplace(key(i), chains.size());
    if (fresh) chains.emplace_back();
    chains[at->second].push_back(i);
  }

  std::mutex mu;
  std::condition_variable ended;
  std::vector<std::optional<Outcome>> outcomes(n);
  std::vector<std::exception_ptr> failures(n);
  size_t nextChain = 0;
  auto runChains = [&] {
    for (;;) {
      size_t chain = 0;
      {
        std::lock_guard lock(mu);
        if (nextChain == chains.size()) return;
        chain = nextChain++;
      }
      for (size_t i : chains[chain]) {
        std::optional<Outcome> outcome;
        std::exception_ptr failure;
        try {
          outcome.emplace(work(i));
        } catch (...) {
          failure = std::current_exception();
        }
        {
          std::lock_guard lock(mu);
          outcomes[i] = std::move(outcome);
          failures[i] = failure;
        }
        ended.notify_all();
      }
    }
  };
  std::vector<std::thread> threads;
  const size_t wanted = std::min(width, chains.size());
  for (size_t t = 0; t < wanted; ++t) {
    try {
      threads.emplace_back(runChains);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer at once
    }
  }
  if (threads.empty()) runChains();

  std::exception_ptr thrown;
  for (size_t i = 0; i < n && !thrown; ++i) {
    std::unique_lock lock(mu);
    ended.wait(lock, [&] { return outcomes[i].has_value() || failures[i] != nullptr; });
    if (failures[i]) {
      thrown = failures[i];
      break;
    }
    Outcome outcome = std::move(*outcomes[i]);
    lock.unlock();
    try {
      take(i, outcome);
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  for (std::thread& t : threads) t.join();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace compute::reconcile
