/*
 * Makes sure a home directory has a config.xml and that the file carries the given API key.
 * prepare_home starts the generator only if the file is missing, waits for it to end, and then
 * calls write_gui_api_key whether or not the file is new. That function parses the file into a
 * libxml2 tree, edits the tree, serialises it to memory and hands the bytes to
 * write_file_atomically. The old file stays in place until the closing rename, so a failure at any
 * earlier step leaves it as it was.
 */
#include "syncthing/home_config.h"

#include "syncthing/process_tree.h"
#include "syncthing/launcher.h"
#include "util/os_error.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace pelmor::syncthing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XmlFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

const xmlChar* name(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// The first child element of `parent` called `wanted`, made when missing.
xmlNode* child_element(xmlNode* parent, const char* wanted) {
  for (xmlNode* node = parent->children; node != nullptr; node = node->next) {
    // Compares the local name only; a namespace on the element is ignored.
    if (node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, name(wanted)) == 0) return node;
  }
  return xmlNewChild(parent, nullptr, name(wanted), nullptr);
}

std::string xml_error_text(const char* what) {
  const xmlError* error = xmlGetLastError();
  std::string text = what;
  if (error != nullptr && error->message != nullptr) {
    text += ": ";
    text += error->message;
    while (!text.empty() && text.back() == '\n') text.pop_back();
  }
  return text;
}

Status write_file_atomically(const fs::path& target, const xmlChar* data, int size) {
  // Created beside the target because rename works only within one filesystem. mkstemp replaces
  // the X's in place, so temp then holds the real name.
  std::string temp = (target.parent_path() / ".config.xml.XXXXXX").string();
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return fail(os_error_text(errno));
  // The caller's errno arrives by value, so unlink cannot overwrite it before it is reported.
  auto discard = [&](int error) {
    ::unlink(temp.c_str());
    return fail(os_error_text(error));
  };
  if (::fchmod(fd.get(), 0600) != 0) return discard(errno);
  const auto* bytes = reinterpret_cast<const char*>(data);
  auto left = static_cast<size_t>(size);
  // write may take fewer bytes than asked: of 5000, a return of 4096 leaves 904 for the next
  // round.
  while (left > 0) {
    const ssize_t written = ::write(fd.get(), bytes, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    bytes += written;
    left -= static_cast<size_t>(written);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (fd.close() != 0) return discard(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(errno);
  return {};
}

}  // namespace

Status write_gui_api_key(const fs::path& config_xml, const std::string& api_key) {
  // No network, no entity expansion: the file is Syncthing's own, but it is
  // read as untrusted all the same.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlReadFile(config_xml.c_str(), nullptr, XML_PARSE_NONET));
  if (!doc) return fail(xml_error_text(("cannot read " + utf8_lossy(config_xml.native())).c_str()));
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || xmlStrcmp(root->name, name("configuration")) != 0) {
    return fail("cannot read " + utf8_lossy(config_xml.native()) + ": no <configuration>");
  }
  xmlNode* gui = child_element(root, "gui");
  xmlNode* key = gui ? child_element(gui, "apikey") : nullptr;
  if (key == nullptr) return fail(xml_error_text("cannot set the API key"));
  // Only empties the element: xmlNodeSetContent would parse entity references in its text, whereas
  // xmlNodeAddContent takes a key such as "a&b" literally.
  xmlNodeSetContent(key, nullptr);
  xmlNodeAddContent(key, name(api_key.c_str()));  // escaped by libxml2

  xmlChar* raw = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc.get(), &raw, &size, "UTF-8", 0);
  std::unique_ptr<xmlChar, XmlFree> text(raw);
  if (!text) return fail(xml_error_text("cannot write the Syncthing configuration"));
  return write_file_atomically(config_xml, text.get(), size);
}

boost::asio::awaitable<Status> prepare_home(Runtime& runtime, fs::path executable, fs::path home,
                                            std::string api_key) {
  const fs::path config_xml = home / "config.xml";
  std::error_code ec;
  // An error while checking also counts as missing, since this overload then returns false.
  if (!fs::exists(config_xml, ec)) {
    auto generator = spawn_process(
        runtime, executable,
        {"generate", "--home", utf8_lossy(home.native()), "--no-default-folder", "--skip-port-probing"});
    if (!generator) co_return fail(generator.error());
    UniqueFd pidfd(::fcntl(generator->pidfd(), F_DUPFD_CLOEXEC, 0));
    if (pidfd) (void)co_await wait_ended(std::move(pidfd), std::chrono::steady_clock::now() + 60s);
    // The file's presence decides success; neither the wait's result nor an exit status is
    // consulted.
    if (!fs::exists(config_xml, ec))
      co_return fail("syncthing generate made no " + utf8_lossy(config_xml.native()));
  }
  co_return write_gui_api_key(config_xml, api_key);
}

}  // namespace pelmor::syncthing
