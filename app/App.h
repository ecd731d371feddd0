#pragma once
// The application object: start-up work, the first window, documents handed
// to the application, the application-wide menu commands, the preferences
// and the list of local disks, and the ways out of the process.
// One App exists; other code reaches it through CurrentApp(). Main thread only.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/SmartPreferences.h"
#include "app/WindowFactory.h"

class LocalDisks;

class App {
 public:
  App();  // does nothing; CreateAppObject equips and registers it
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The application's events.
  virtual void Event_Open();
  virtual void Event_Activate();
  virtual void Event_NewDocument();
  virtual void Event_OpenDocument(const std::filesystem::path& file);
  // The last window closed: the preferences are written back and the
  // event loop ends with exit code 0.
  virtual void Event_Close();
  // Reports the exception (the report may quit with exit code 2); true when
  // it was handled.
  virtual bool Event_UnhandledException(std::exception_ptr e);
  // Enabling of the menu items, recomputed before a menu shows and whenever
  // a window opens, closes or comes to the front.
  virtual void Event_EnableMenuItems();

  // Menu handlers; each answers true.
  virtual bool _FileNew_Action();
  virtual bool _FileOpenPath_Action();
  virtual bool _FileOpenFile_Action();
  virtual bool _AppAbout_Action();
  virtual bool _HelpVisitWebSite_Action();
  virtual bool _HelpContactSupport_Action();

  // The preference store over the system preferences, made on first use.
  virtual SmartPreferences& Prefs();
  // The "Ordanix" folder in the user's data folder, with system-log lines
  // for what goes wrong.
  virtual std::optional<std::filesystem::path> SupportFolder(bool create);
  // One file browser window per APFS container of the image, block device
  // or mounted volume at file; a message box says why none opened.
  virtual void ShowAPFSContainers(const std::filesystem::path& file);

  // The data folder ("Ordanix" in the user's data folder), made when missing.
  static std::filesystem::path DataFolder();

  // Asks every window to close, front to back; when all did, the
  // preferences are written back and the event loop ends with exit code 0.
  // False when a window refused: nothing more happens.
  virtual bool Quit();
  // Writes the preferences back when something changed since the last time;
  // first the open disk list stores its size, as it does when it closes.
  void WritePreferencesBack();
  // Stops the jobs of every browser window and serves the main loop until
  // each has ended, its clean-up done (a half-written copy removed, a
  // catalogue's files deleted). Every way out runs it, after the main loop.
  // The wait ends early after kJobStopWaitMs, or when EndJobWait is called
  // (from the main loop it serves); the jobs left running and what they
  // write are then named in the log.
  void StopRunningJobs();
  void EndJobWait() { mEndJobWait = true; }
  static constexpr int kJobStopWaitMs = 60000;

  // The kernel tables through which a mounted volume leads to its disk.
  struct SystemTables {
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
    std::filesystem::path sysClassBlock = "/sys/class/block";
    std::filesystem::path devices = "/dev";
  };
  void SetSystemTables(SystemTables tables) { mTables = std::move(tables); }

  // Sector offset text of the open-by-path dialog to its count of 512-byte
  // sectors and its byte offset; false for anything but a whole number of
  // sectors from 0 whose byte offset fits in 64 bits.
  static bool ParseSectorOffset(const std::string& text, int64_t& sectors, int64_t& byteOffset);

  std::shared_ptr<LocalDisks> theLocalDisks;

  static constexpr const char* kProductName = "Ordanix";
  static constexpr const char* kWebSite = "https://ordanix.example.org";
  static constexpr const char* kSupportMail = "mailto:support@ordanix.example.org";

 private:
  void showDisks();
  // The whole disk holding the volume mounted at folder, or "" when folder
  // is no mount point of a block device.
  std::string diskOfMountedVolume(const std::filesystem::path& folder);

  std::unique_ptr<SmartPreferences> mPrefs;
  SystemTables mTables;
  bool mEndJobWait = false;
};
