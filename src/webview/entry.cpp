// The one symbol of pelmor-connect-webview.so the window process looks up.
#include "page_host/page_host.h"
#include "webview/page_view.h"

#include <type_traits>

extern "C" __attribute__((visibility("default"))) pelmor::Status pelmor_attach_page_view(
    pelmor::page_host::PageHost& host) {
  return pelmor::webview::attach_page_view(host);
}

static_assert(std::is_same_v<decltype(&pelmor_attach_page_view), pelmor::page_host::AttachPageView>);
