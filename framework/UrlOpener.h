#pragma once
// Opens web addresses with the system's default handler. Every address the
// application opens goes through Open, so tests can put their own opener in
// place and no test starts a browser.

#include <functional>
#include <string>

namespace UrlOpener {

using Opener = std::function<bool(const std::string& url)>;

// Hands url to the current opener; answers whether it was handed over.
bool Open(const std::string& url);

// As Open; failed() runs on the main thread when url could not be opened:
// the opener refused it at once (then before this returns), or the
// system's handler ended later without opening it (no browser or mail
// program set up, or no handler installed at all). Main thread only.
void Open(const std::string& url, std::function<void()> failed);

// Installs the opener used from now on; an empty function restores the
// system's handler (xdg-open, run without a shell). Callable from any thread.
void SetOpener(Opener opener);

}  // namespace UrlOpener
