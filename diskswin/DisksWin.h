#pragma once
// The disk list window "Disks": one row per disk of its host (the machine's
// disks, then the attached image files), the partitions as child rows, the
// APFS containers in bold blue. A container opens in a file browser window;
// dropped files are attached to the host; the disk of the selected row can be
// ejected. One window exists at a time (Instance).
//
// The window reaches the rest of the application only through its Services,
// which the application sets before the first window is made.

#include <QMainWindow>
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "containers/ContainerProvision.h"
#include "devices/DiskAccessor.h"

struct CellGraphics;
class DiskBrowserToolbar;
class DisksHost;
class HierListbox;
class LocalDisks;
class MyToolButton;
class NSToolbarButton;
class NSToolbarMain;
class QLabel;
class QPushButton;
class QTimer;
class SmartPreferences;
class Variant;

class DisksWin : public QMainWindow, public ContainerProvision {
 public:
  struct Services {
    // The preference store the window keeps its size in; nullptr: not kept.
    std::function<SmartPreferences*()> Preferences;
    // Opens a file browser window on the container at byteOffset of path,
    // reading the file behind sourceFd (the list's own descriptor, -1: none).
    std::function<void(const std::string& path, int64_t byteOffset, int sourceFd)> OpenBrowser;
    // Gives the window the application's menu bar.
    std::function<void(QWidget* window)> InstallMenuBar;
  };
  static void SetServices(Services services);

  // The open window; a new, hidden one when there is none.
  static DisksWin* Instance();
  // The open window, or nullptr.
  static DisksWin* Existing();

  // Shows the window and binds host on the first call; a later call with
  // another host only beeps.
  void ShowDisks(const std::shared_ptr<DisksHost>& host);
  // Stores the window's size in the preferences, as closing it does; every
  // way out of the program calls it for an open window.
  void StoreSize();

  // ContainerProvision.
  ContainerRef CurrentContainer() override;
  std::vector<ContainerProvisionRef> AffectedContainerProviders() override;
  int64_t CurrentBlockNumber() override { return -1; }
  QWidget* Window() override { return this; }

  // The controls, for the application's tests and our own.
  HierListbox* driveList() const { return mDriveList; }
  QLabel* infoTxt() const { return mInfoTxt; }
  DiskBrowserToolbar* tb() const { return mTb; }
  QPushButton* refreshBut() const { return mRefreshBut; }
  QPushButton* ejectBut() const { return mEjectBut; }
  QPushButton* viewBut() const { return mViewBut; }
  NSToolbarMain* MacToolbar() const { return mMacToolbar; }
  // Whether an eject is running (it serves events while it waits).
  bool IsEjecting() const { return mEjecting; }
  // Whether dropped files wait for the attach timer.
  bool AttachPending() const;

  // The user id that decides the root hint of the help text; tests replace it.
  static std::function<unsigned()> UserId;

  static constexpr int kDesignWidth = 717;
  static constexpr int kDesignHeight = 248;
  static constexpr uint32_t kAPFSColor = 0x043CEA;
  static constexpr uint32_t kPlainColor = 0x444444;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  DisksWin();
  ~DisksWin() override;

  void createControls();
  void tb_Open();
  void Event_Open();

  void rebuildList(bool firstShow, bool userRefresh);
  void setRowData(int row, const DiskAccessorRef& disk);
  void expandRow(int row);
  bool isAPFSAtRow(int row) const;
  void drawIcon(CellGraphics& g, int row);
  QString helpText() const;

  MyToolButton* toolbuttonNamed(const QString& name) const;
  void onToolButtonPressed(NSToolbarButton* button, const Variant& ref);
  void updateControls();
  void doRefresh();

  void doubleClicked();
  void doOpen();
  // Block 0 of c carries the container magic; else whyNot says what was found.
  bool hasAPFS(const ContainerRef& c, std::string& whyNot);

  void dropHelper_Action();
  bool doAttachFile(const std::filesystem::path& file, DiskAccessorRef& disk);
  void doEject();

  HierListbox* mDriveList = nullptr;
  QLabel* mInfoTxt = nullptr;
  DiskBrowserToolbar* mTb = nullptr;
  QPushButton* mRefreshBut = nullptr;
  QPushButton* mEjectBut = nullptr;
  QPushButton* mViewBut = nullptr;
  QTimer* mDropHelper = nullptr;
  NSToolbarMain* mMacToolbar = nullptr;

  std::shared_ptr<DisksHost> diskLister;
  std::shared_ptr<LocalDisks> mLocalDisks;  // the host, when it can attach and remove
  std::vector<std::filesystem::path> mFilesToAttach;
  bool mEjecting = false;
  bool mRefreshing = false;
};
