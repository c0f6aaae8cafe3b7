#include "syncthing/launcher.h"

#include "syncthing/own_processes.h"

#include "util/child_process.h"
#include "util/unique_fd.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <optional>

namespace pelmor::syncthing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;

namespace {

asio::awaitable<void> discard_output(asio::posix::stream_descriptor& stream) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // end of file once every writer is gone
  }
}

asio::awaitable<void> reap(std::optional<asio::posix::stream_descriptor>& pidfd, pid_t pid) {
  if (pidfd) {
    // A pidfd turns readable when the process has ended; the wait itself may
    // also wake early, so only a successful reap ends the loop.
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
      auto [ec] = co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // the runtime is shutting down
    }
    co_return;
  }
  // Without a pidfd (kernels before 5.3) poll for the end without blocking.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    timer.expires_after(200ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The drain task: owns the child's output pipes until they close and reaps
// the child. Discards everything and triggers nothing.
asio::awaitable<void> drain(asio::posix::stream_descriptor out, asio::posix::stream_descriptor err,
                            std::optional<asio::posix::stream_descriptor> pidfd, pid_t pid) {
  co_await (discard_output(out) && discard_output(err) && reap(pidfd, pid));
}

}  // namespace

Result<ChildHandle> spawn_process(Runtime& runtime, const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments) {
  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());

  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // What it runs is checked against this before it is trusted with the key.
  const std::optional<FileId> started_file = file_id(executable);
  auto started =
      start_program(argv, /*search_path=*/false, in->read.get(), out->write.get(), err->write.get());
  if (!started) return fail(started.error());
  const pid_t pid = *started;

  in->read.reset();
  out->write.reset();
  err->write.reset();

  // Our unreaped child: its pid cannot be recycled before this call.
  UniqueFd pidfd(::pidfd_open(pid, 0));
  std::optional<asio::posix::stream_descriptor> watch;
  if (pidfd.get() >= 0) {
    const int copy = ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) watch.emplace(runtime.executor(), copy);
  }
  runtime.spawn(
      "syncthing drain",
      drain(asio::posix::stream_descriptor(runtime.executor(), out->read.release()),
            asio::posix::stream_descriptor(runtime.executor(), err->read.release()), std::move(watch), pid));
  return ChildHandle(pid, in->write.release(), pidfd.release(), started_file);
}

}  // namespace pelmor::syncthing
