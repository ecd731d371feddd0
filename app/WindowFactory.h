#pragma once
// How the application object opens the windows of the disk list and of the
// file browser, and the open-by-path dialog. main installs the real one;
// tests install one that records the calls. BrowserWindows() opens the
// file browser windows; DisksWindows() adds the disk list and the dialog.
//
// Any window may refuse to close (a browser with a running job does): it
// ignores its QCloseEvent, with a beep. The application's Quit asks every
// window to close and stops at the first refusal.

#include <cstdint>
#include <memory>
#include <string>

class DisksHost;

class WindowFactory {
 public:
  virtual ~WindowFactory() = default;

  // Shows the one disk list window (made on the first call) with host.
  virtual void ShowDisks(const std::shared_ptr<DisksHost>& host) = 0;
  // Whether the disk list window is open now.
  virtual bool DisksWindowIsOpen() = 0;
  // Opens a new file browser window on the source at path, with the APFS
  // container at byteOffset; the window opens the container itself. With
  // sourceFd (not -1) it reads the file behind that descriptor, the one whose
  // partition map was read, whatever path names by then; the descriptor
  // stays the caller's.
  virtual void OpenBrowser(const std::string& path, int64_t byteOffset, int sourceFd) = 0;
  // The modal open-by-path dialog, showing path and sectorOffset (the
  // offset field's text); both hold the fields' texts when it closes.
  // True when the user confirmed.
  virtual bool OpenPathDialog(std::string& path, std::string& sectorOffset) = 0;
  // The open windows that keep their size in the preferences store it, as
  // they do when they close (the preferences are written afterwards).
  virtual void StoreWindowSizes() {}

  // The factory in use (BrowserWindows() until one is installed).
  static WindowFactory& Current();
  static void Install(std::shared_ptr<WindowFactory> factory);
};

// The file browser windows, with a plain stand-in window for the disk list
// and a two-field open-by-path dialog (for the shell's tests, which do not
// link the disk list).
std::shared_ptr<WindowFactory> BrowserWindows();

// The disk list window and the open-by-path dialog; file browser windows
// through browsers.
std::shared_ptr<WindowFactory> DisksWindows(std::shared_ptr<WindowFactory> browsers);
