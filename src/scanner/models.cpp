// Model reading for found devices: one full poll per device through the collection
// cycle's own poll_miner, several at once on an event loop of the calling thread.
#include "miners/poll.hpp"
#include "scanner/scanner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <exception>

namespace korvane::scanner {

namespace {

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

struct ModelState {
  std::vector<Json>* devices = nullptr;
  const ModelProgress* progress = nullptr;
  asio::io_context* io = nullptr;
  std::size_t next = 0;
  std::exception_ptr callback_error;
};

awaitable<void> model_worker(ModelState& s) {
  while (s.next < s.devices->size() && !s.callback_error) {
    const std::size_t index = s.next++;
    Json device = (*s.devices)[index];
    const std::string model = co_await model_from_miner(std::move(device));
    if (!model.empty()) (*s.devices)[index]["model"] = model;
    if (!*s.progress) continue;
    try {
      (*s.progress)(index, model);
    } catch (...) {
      s.callback_error = std::current_exception();
      s.io->stop();
      co_return;
    }
  }
}

}  // namespace

awaitable<std::string> model_from_miner(Json device) {
  try {
    const Json record = co_await miners::poll_miner(std::move(device));
    if (!record.is_object()) co_return std::string();
    const auto it = record.find("model");
    if (it == record.end() || !it->is_string()) co_return std::string();
    co_return trimmed(it->get_ref<const std::string&>());
  } catch (const std::exception&) {
    co_return std::string();
  }
}

std::string probe_model(const Json& device) {
  try {
    asio::io_context io;
    auto result = asio::co_spawn(io, model_from_miner(device), asio::use_future);
    io.run();
    return result.get();
  } catch (const std::exception&) {
    return std::string();
  }
}

void enrich_models(std::vector<Json>& devices, const ModelProgress& progress, int workers) {
  if (devices.empty()) return;
  ModelState state;
  state.devices = &devices;
  state.progress = &progress;
  {
    asio::io_context io;
    state.io = &io;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, workers)), devices.size());
    for (std::size_t i = 0; i < n; ++i) asio::co_spawn(io, model_worker(state), asio::detached);
    io.run();
  }
  if (state.callback_error) std::rethrow_exception(state.callback_error);
}

}  // namespace korvane::scanner
