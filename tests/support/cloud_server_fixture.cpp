/*
 * Runs the cloud server script as a child process and drives it over HTTP. The constructor starts
 * it through HelperProcess and takes the addresses, port and CA file from its ready line; after
 * that the scripting and reading methods go through control(), a blocking curl call that throws
 * unless the answer is a 200. Servers of one test process share a single state directory, made for
 * the first of them and removed at exit.
 */
#include "cloud_server_fixture.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace pelmor::testing {
namespace {

// One test authority per test process, removed when the process ends.
struct StateDir {
  std::filesystem::path path;
  StateDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmor-cloud-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so path is taken from it only afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~StateDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::filesystem::path& state_dir() {
  static StateDir dir;
  return dir.path;
}

// curl may deliver one body in several pieces, so each is appended; returning anything but the
// full byte count would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

CloudServer::CloudServer(std::vector<std::string> extra_args) {
  // The server exits when its standard input closes, so it dies with us
  // even when a test crashes.
  std::vector<std::string> args = {PELMOR_CLOUD_PYTHON, PELMOR_CLOUD_SERVER, "--state-dir",
                                   state_dir().string(), "--exit-with-stdin"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<HelperProcess>(std::move(args));
  // A missing key makes at() throw; process_ is already a complete member then, so its destruction
  // still kills the child.
  const auto& ready = process_->ready();
  url_ = ready.at("url");
  control_url_ = ready.at("control");
  ca_file_ = ready.at("ca_file");
  port_ = ready.at("port");
}

CloudServer::~CloudServer() = default;

void CloudServer::stop() { process_->stop(); }

nlohmann::json CloudServer::control(const std::string& method, const std::string& path,
                                    const nlohmann::json& body) const {
  CURL* easy = curl_easy_init();
  if (!easy) throw std::runtime_error("curl_easy_init failed");
  const std::string url = control_url_ + path;
  const std::string payload = body.is_null() ? std::string("{}") : body.dump();
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Keeps proxy settings in the environment from diverting these calls.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  if (method == "POST") {
    // Giving curl a body is what turns the request into a POST; any other method goes out as a GET
    // without the payload. curl keeps only the pointer, so payload must outlive curl_easy_perform.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
  }
  const CURLcode result = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  if (result != CURLE_OK || status != 200) {
    throw std::runtime_error("control call " + path + " failed");
  }
  return nlohmann::json::parse(answer);
}

void CloudServer::script(const nlohmann::json& answer) { control("POST", "/script", answer); }

void CloudServer::add_user(const std::string& name, const std::string& password) {
  control("POST", "/users", {{"username", name}, {"password", password}});
}

void CloudServer::add_token(const std::string& token) { control("POST", "/tokens", {{"token", token}}); }

void CloudServer::reset() { control("POST", "/reset"); }

void CloudServer::release(const nlohmann::json& manifest) {
  control("POST", "/release", {{"manifest", manifest}});
}

void CloudServer::publish(const std::string& path, const std::string& file, bool chunked) {
  control("POST", "/files", {{"path", path}, {"file", file}, {"chunked", chunked}});
}

nlohmann::json CloudServer::requests() const { return control("GET", "/requests"); }

nlohmann::json CloudServer::requests_to(std::string_view path_only) const {
  auto all = requests();
  // Starts as an array so that no match gives [] and not null.
  nlohmann::json chosen = nlohmann::json::array();
  for (auto& request : all) {
    if (request.at("path_only") == path_only) chosen.push_back(request);
  }
  return chosen;
}

nlohmann::json CloudServer::state() const { return control("GET", "/state"); }

nlohmann::json CloudServer::wait_for_requests(std::string_view path_only, std::size_t count,
                                              std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto chosen = requests_to(path_only);
    // The log is read before the clock is checked, so even a zero limit gets one look. On timeout
    // the shorter list is returned without an error, so callers must check its size.
    if (chosen.size() >= count || std::chrono::steady_clock::now() >= deadline) return chosen;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string header_of(const nlohmann::json& request, std::string_view name) {
  for (const auto& pair : request.at("headers")) {
    const std::string key = pair.at(0);
    // Sizes are compared first because std::equal would read past the end of a shorter name.
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return pair.at(1);
    }
  }
  return {};
}

std::string dead_url() {
  // Bind a port, then free it: nothing listens there afterwards.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the system choose a free one; getsockname then reads back the
  // choice.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace pelmor::testing
