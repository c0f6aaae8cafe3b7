// The page calls between the window process and the core: the framing, the
// window's end on a GLib loop, the core's end on the runtime, and the two
// ends together.
#include "channel/page_calls.h"
#include "shell/page_call_server.h"
#include "shell/window_host.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using pelmor::Result;
using pelmor::channel::encode_frame;
using pelmor::channel::Frame;
using pelmor::channel::FrameKind;
using pelmor::channel::FrameReader;
using pelmor::channel::max_frame_text;
using pelmor::channel::PageCalls;
using pelmor::shell::PageCallServer;

std::string header(std::uint32_t length, std::uint32_t id, unsigned char kind) {
  std::string bytes = encode_frame({id, FrameKind::call, std::string()});
  bytes[0] = char(length >> 24), bytes[1] = char(length >> 16), bytes[2] = char(length >> 8),
  bytes[3] = char(length);
  bytes[8] = char(kind);
  return bytes;
}

TEST(FrameReader, ReadsFramesWhateverPiecesTheyArriveIn) {
  const std::vector<Frame> frames = {{1, FrameKind::call, R"({"cmd":"get_local_state"})"},
                                     {7, FrameKind::value, ""},
                                     {0xfffffffe, FrameKind::error, "dossier «été» introuvable"}};
  std::string stream;
  for (const Frame& frame : frames) stream += encode_frame(frame);
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{9}, std::size_t{10}, stream.size()}) {
    FrameReader reader;
    std::vector<Frame> read;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      auto got = reader.feed(std::string_view(stream).substr(at, piece));
      read.insert(read.end(), got.begin(), got.end());
    }
    EXPECT_EQ(reader.broken(), "");
    EXPECT_EQ(read, frames) << "in pieces of " << piece;
  }
}

TEST(FrameReader, BreaksOnAHeaderItCannotTakeAndStaysBroken) {
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      // Refused on its header alone, before any of the 4 GiB it announces.
      {"over the limit", header(0xffffffff, 1, 0),
       "page calls: a frame of 4294967295 bytes, over the limit of 16777216"},
      {"one byte over", header(max_frame_text + 1, 1, 0),
       "page calls: a frame of 16777217 bytes, over the limit of 16777216"},
      {"unknown kind", header(0, 1, 3), "page calls: a frame of unknown kind 3"},
      {"not UTF-8", header(2, 1, 1) + "\xc3\x28", "page calls: a frame's text is not UTF-8"},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    // What came whole before the break is read; nothing after it.
    auto first = reader.feed(encode_frame({9, FrameKind::value, "1"}) + c.bytes +
                             encode_frame({10, FrameKind::value, "2"}));
    EXPECT_EQ(first, (std::vector<Frame>{{9, FrameKind::value, "1"}})) << c.what;
    EXPECT_EQ(reader.broken(), c.error) << c.what;
    EXPECT_TRUE(reader.feed(encode_frame({11, FrameKind::value, "3"})).empty()) << c.what;
    EXPECT_EQ(reader.broken(), c.error) << c.what;
  }
  // The limit itself is allowed: the reader waits for its text.
  FrameReader reader;
  EXPECT_TRUE(reader.feed(header(max_frame_text, 1, 1)).empty());
  EXPECT_EQ(reader.broken(), "");
}

struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketPair() {
    for (int fd : ends)
      if (fd >= 0) close(fd);
  }
  // Hands one end over to its owner.
  int take(int which) { return std::exchange(ends[which], -1); }
};

// The other end, scripted with plain blocking reads and writes.
struct ScriptedEnd {
  explicit ScriptedEnd(int end) : fd(end) {}
  int fd;
  FrameReader reader;
  std::vector<Frame> read;

  void write(const std::string& bytes) const {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(sent, 0);
      at += static_cast<std::size_t>(sent);
    }
  }
  // Reads until `count` frames came; false at the end of the stream.
  bool read_frames(std::size_t count) {
    char piece[65536];
    while (read.size() < count) {
      const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
      if (got <= 0) return false;
      auto frames = reader.feed({piece, static_cast<std::size_t>(got)});
      read.insert(read.end(), frames.begin(), frames.end());
      if (!reader.broken().empty()) return false;
    }
    return true;
  }
  bool at_end() const {
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
  }
};

// Iterates the default main context until `done`; a wait that never ends
// fails the test instead of hanging it. The loop sleeps between events,
// woken at least every 10 ms for what other threads change.
template <class Done>
void run_until(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) break;
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  ASSERT_TRUE(done()) << "never happened";
}

using Answers = std::map<int, Result<std::string>>;

TEST(PageCalls, EachCallGetsItsOwnAnswerInWhateverOrderTheyCome) {
  SocketPair pair;
  auto calls = PageCalls::make(pair.take(0), nullptr);
  ASSERT_TRUE(calls);
  Answers answers;
  for (int i = 0; i < 3; ++i) {
    (*calls)->send("{\"cmd\":\"c" + std::to_string(i) + "\"}",
                   [&answers, i](auto answer) { answers.emplace(i, answer); });
  }
  EXPECT_EQ((*calls)->in_flight(), 3u);
  ScriptedEnd core{pair.ends[1]};
  ASSERT_TRUE(core.read_frames(3));
  EXPECT_EQ(core.read[1].text, R"({"cmd":"c1"})");
  EXPECT_EQ(core.read[1].kind, FrameKind::call);
  // Last first, one of them an error; an id nobody waits for is passed over.
  core.write(encode_frame({core.read[2].id, FrameKind::value, "\"two\""}) +
             encode_frame({12345, FrameKind::value, "\"stray\""}) +
             encode_frame({core.read[0].id, FrameKind::error, "login_failed_401 Unauthorized"}));
  run_until([&] { return answers.size() == 2; });
  EXPECT_EQ(answers.at(2), Result<std::string>("\"two\""));
  EXPECT_EQ(answers.at(0), Result<std::string>(pelmor::fail("login_failed_401 Unauthorized")));
  EXPECT_EQ((*calls)->in_flight(), 1u);
  core.write(encode_frame({core.read[1].id, FrameKind::value, "null"}));
  run_until([&] { return answers.size() == 3; });
  EXPECT_EQ(answers.at(1), Result<std::string>("null"));
}

TEST(PageCalls, ACoreThatClosesOrBreaksTheFramingAnswersEveryCallInFlightThenSaysSo) {
  for (std::string last_words :
       {std::string(), header(max_frame_text + 1, 1, 1), encode_frame({1, FrameKind::call, "{}"})}) {
    SocketPair pair;
    int closed = 0;
    auto calls = PageCalls::make(pair.take(0), [&closed] { ++closed; });
    ASSERT_TRUE(calls);
    Answers answers;
    for (int i = 0; i < 2; ++i)
      (*calls)->send("{}", [&answers, i](auto answer) { answers.emplace(i, answer); });
    ScriptedEnd core{pair.ends[1]};
    ASSERT_TRUE(core.read_frames(2));
    core.write(encode_frame({core.read[0].id, FrameKind::value, "1"}) + last_words);
    close(pair.take(1));
    run_until([&] { return closed > 0; });
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(answers.at(0), Result<std::string>("1")) << "what came before the end is still read";
    EXPECT_EQ(answers.at(1), Result<std::string>(pelmor::fail(std::string(PageCalls::closed_text))));
    // Later calls are answered at once, and nothing is said twice.
    (*calls)->send("{}", [&answers](auto answer) { answers.emplace(2, answer); });
    EXPECT_EQ(answers.at(2), Result<std::string>(pelmor::fail(std::string(PageCalls::closed_text))));
    EXPECT_EQ((*calls)->in_flight(), 0u);
    EXPECT_EQ(closed, 1);
  }
}

TEST(PageCalls, ALargeCallWaitsForTheSocketAndOneOverTheLimitIsNotSent) {
  SocketPair pair;
  auto calls = PageCalls::make(pair.take(0), nullptr);
  ASSERT_TRUE(calls);
  Answers answers;
  (*calls)->send(std::string(max_frame_text + 1, 'x'),
                 [&answers](auto answer) { answers.emplace(0, answer); });
  EXPECT_EQ(answers.at(0), Result<std::string>(pelmor::fail(PageCalls::too_large_text(max_frame_text + 1))));
  EXPECT_EQ(answers.at(0).error(), "the page call is too large: 16777217 bytes, at most 16777216");
  // Far more than the socket's buffer: sent as the reader takes it, after
  // a small call made before it and before one made after it.
  const std::string large = "\"" + std::string(6 << 20, 'y') + "\"";
  (*calls)->send("1", [&answers](auto answer) { answers.emplace(1, answer); });
  (*calls)->send(large, [&answers](auto answer) { answers.emplace(2, answer); });
  (*calls)->send("3", [&answers](auto answer) { answers.emplace(3, answer); });
  std::atomic<bool> echoed = false;
  std::thread core_thread([&] {
    ScriptedEnd core{pair.ends[1]};
    if (!core.read_frames(3)) return;
    std::string out;
    for (const Frame& frame : core.read) out += encode_frame({frame.id, FrameKind::value, frame.text});
    core.write(out);
    echoed = true;
  });
  run_until([&] { return answers.size() == 4; });
  core_thread.join();
  EXPECT_TRUE(echoed);
  EXPECT_EQ(answers.at(1), Result<std::string>("1"));
  EXPECT_EQ(answers.at(2), Result<std::string>(large));
  EXPECT_EQ(answers.at(3), Result<std::string>("3"));
}

TEST(PageCallServer, AnswersEachCallFromAnyThreadAndSurvivesAWindowThatLeavesMidCall) {
  pelmor::Runtime runtime(2);
  SocketPair pair;
  std::mutex lock;
  std::vector<PageCallServer::Answer> held;
  std::thread answering;
  auto server =
      PageCallServer::start(runtime, pair.take(1), [&](std::string message, PageCallServer::Answer answer) {
        if (message == "now") {
          answer(std::string("\"at once\""));
        } else if (message == "fail") {
          answer(pelmor::fail("not_ready"));
        } else if (message == "thread") {
          answering = std::thread([answer] { answer(std::string("\"from a thread\"")); });
        } else {
          std::lock_guard guard(lock);
          held.push_back(std::move(answer));
        }
      });
  ScriptedEnd window{pair.ends[0]};
  window.write(encode_frame({5, FrameKind::call, "hold"}) + encode_frame({6, FrameKind::call, "thread"}) +
               encode_frame({7, FrameKind::call, "now"}) + encode_frame({8, FrameKind::call, "fail"}));
  ASSERT_TRUE(window.read_frames(3));
  std::map<std::uint32_t, Frame> by_id;
  for (const Frame& frame : window.read) by_id[frame.id] = frame;
  EXPECT_EQ(by_id.at(6), (Frame{6, FrameKind::value, "\"from a thread\""}));
  EXPECT_EQ(by_id.at(7), (Frame{7, FrameKind::value, "\"at once\""}));
  EXPECT_EQ(by_id.at(8), (Frame{8, FrameKind::error, "not_ready"}));
  answering.join();
  // The window process ends with a call in flight; its answer goes nowhere.
  close(pair.take(0));
  server->close();
  server.reset();
  std::lock_guard guard(lock);
  ASSERT_EQ(held.size(), 1u);
  held[0](std::string("\"too late\""));
}

TEST(PageCallServer, ClosesThePairOnAWindowThatBreaksTheFraming) {
  for (const std::string& garbage :
       {header(0xffffffff, 1, 0), header(0, 1, 200), encode_frame({1, FrameKind::value, "\"an answer\""}),
        header(1, 1, 0) + "\xff"}) {
    pelmor::Runtime runtime(1);
    SocketPair pair;
    int handled = 0;
    auto server =
        PageCallServer::start(runtime, pair.take(1), [&](std::string, PageCallServer::Answer answer) {
          ++handled;
          answer(std::string("null"));
        });
    ScriptedEnd window{pair.ends[0]};
    window.write(encode_frame({1, FrameKind::call, "{}"}));
    ASSERT_TRUE(window.read_frames(1));
    window.write(garbage + encode_frame({2, FrameKind::call, "{}"}));
    EXPECT_TRUE(window.at_end());
    EXPECT_EQ(handled, 1);
  }
}

// A window that keeps calling and never reads its answers: the answers
// waiting stay bounded, and the window is given up (its pair closed, the
// host told once) instead of the core holding them all.
TEST(PageCallServer, GivesUpAWindowThatDoesNotReadItsAnswers) {
  pelmor::Runtime runtime(2);
  SocketPair pair;
  std::atomic<int> stalled = 0;
  std::atomic<int> handled = 0;
  const std::string large(std::size_t{4} << 20, 'x');
  auto server = PageCallServer::start(
      runtime, pair.take(1),
      [&](std::string, PageCallServer::Answer answer) {
        ++handled;
        answer("\"" + large + "\"");
      },
      [&] { ++stalled; });
  ScriptedEnd window{pair.ends[0]};
  // Far more answers than a socket holds, and more than the bound.
  const std::size_t calls = 2 * PageCallServer::max_unsent / large.size() + 4;
  for (std::uint32_t id = 1; id <= calls; ++id) window.write(encode_frame({id, FrameKind::call, "{}"}));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stalled == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stalled, 1);
  // What reached the socket before is still there to read; then its end.
  char piece[65536];
  ssize_t got = 0;
  while ((got = ::recv(window.fd, piece, sizeof piece, 0)) > 0) {
  }
  EXPECT_EQ(got, 0);
  EXPECT_LE(static_cast<std::size_t>(handled), calls);
  server->close();
}

// The road of each message in the core: read as a call, routed, handed to
// the dispatcher, answered once whatever the dispatcher does with it.
TEST(PageCallHandler, AnswersEachMessageOnceWhateverBecomesOfIt) {
  const struct {
    std::string message;
    bool process_control;
    std::optional<Result<std::string>> answer;  // none: never answered
    bool restarted;
  } cases[] = {
      {R"({"cmd":"echo","args":{"a":1}})", true, Result<std::string>(R"({"a":1})"), false},
      {R"({"cmd":"nothing"})", true, Result<std::string>(pelmor::fail("Command nothing not found")), false},
      {R"({"cmd":"throws"})", true, Result<std::string>(pelmor::fail("it threw")), false},
      {R"({"cmd":"drops"})", true, Result<std::string>(pelmor::fail("command drops ended without an answer")),
       false},
      {R"({"cmd":"restart_app"})", true, std::nullopt, true},
      {R"({"cmd":"restart_app"})", false, Result<std::string>(pelmor::fail("Command restart_app not allowed by ACL")),
       false},
      {"not json", true, std::nullopt, false},  // answered with the reader's error, checked below
  };
  for (const auto& c : cases) {
    bool restarted = false;
    std::optional<Result<std::string>> answer;
    int answers = 0;
    auto handler = pelmor::shell::page_call_handler(
        {[](pelmor::bridge::Call& call) {
           if (call.name == "echo") call.reply(call.args.dump());
           if (call.name == "throws") throw std::runtime_error("it threw");
           return call.name == "echo" || call.name == "throws" || call.name == "drops";
         },
         c.process_control, [&] { restarted = true; }});
    handler(c.message, [&](Result<std::string> given) {
      answer = std::move(given);
      ++answers;
    });
    EXPECT_EQ(restarted, c.restarted) << c.message;
    if (c.message == "not json") {
      ASSERT_TRUE(answer) << c.message;
      EXPECT_FALSE(answer->has_value()) << c.message;
    } else {
      EXPECT_EQ(answer, c.answer) << c.message;
    }
    EXPECT_LE(answers, 1) << c.message;
  }
}

// Both ends as the two processes have them: the window's on a GLib loop,
// the core's on the runtime, with the slot that answers a dropped call.
TEST(PageCallsBetweenTheTwoEnds, ManyCallsInFlightAnsweredInReverseOrderFromTheRuntime) {
  pelmor::Runtime runtime(2);
  SocketPair pair;
  constexpr int count = 60;
  auto server = PageCallServer::start(
      runtime, pair.take(1), [&runtime](std::string message, PageCallServer::Answer send) {
        auto slot = std::make_shared<pelmor::shell::CallSlot>(send, message);
        if (message == "drop") return;  // the slot goes unanswered
        if (message == "abandon") {
          slot->abandon();
          return;
        }
        const int i = std::stoi(message);
        boost::asio::co_spawn(
            runtime.executor(),
            [](pelmor::Runtime& runtime, std::shared_ptr<pelmor::shell::CallSlot> slot,
               int i) -> boost::asio::awaitable<void> {
              boost::asio::steady_timer timer(runtime.executor(), std::chrono::milliseconds(2 * (count - i)));
              co_await timer.async_wait(boost::asio::use_awaitable);
              slot->answer(std::to_string(i));
            }(runtime, slot, i),
            boost::asio::detached);
      });
  auto calls = PageCalls::make(pair.take(0), nullptr);
  ASSERT_TRUE(calls);
  Answers answers;
  std::vector<int> order;
  for (int i = 0; i < count; ++i) {
    (*calls)->send(std::to_string(i), [&, i](auto answer) {
      answers.emplace(i, answer);
      order.push_back(i);
    });
  }
  (*calls)->send("drop", [&](auto answer) { answers.emplace(-1, answer); });
  (*calls)->send("abandon", [&](auto answer) { answers.emplace(-2, answer); });
  run_until([&] { return answers.size() == count + 1; });
  for (int i = 0; i < count; ++i) EXPECT_EQ(answers.at(i), Result<std::string>(std::to_string(i)));
  EXPECT_EQ(answers.at(-1), Result<std::string>(pelmor::fail("command drop ended without an answer")));
  EXPECT_FALSE(answers.contains(-2)) << "an abandoned call is never answered";
  EXPECT_EQ((*calls)->in_flight(), 1u);
  EXPECT_GT(order.front(), order.back()) << "answers came as they were given, not in the calls' order";
}

}  // namespace
