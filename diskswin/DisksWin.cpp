/*
 * Runs the single Disks window: it lists the disks a DisksHost finds as folder rows, adds a row
 * per partition when one is expanded, and tags each row with its disk or partition so later steps
 * can get back to it. An APFS flag kept as a cell tag on each row decides whether View is enabled.
 * View then checks that the medium is unchanged and that block 0 still holds "NXSB" before handing
 * path, start and descriptor to the browser service. Files dropped on the window queue up and are
 * attached from a one-shot timer, through a probe, a block-size guess and the host's AddFile.
 * Eject and refresh share the mEjecting and mRefreshing flags, because an eject serves events
 * while it waits and the rows may change meanwhile.
 */
#include "diskswin/DisksWin.h"

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <limits>
#include <optional>

#include "app/Resources.h"
#include "app/SmartPreferences.h"
#include "containers/BlockPartition.h"
#include "containers/Container.h"
#include "containers/DataCache.h"
#include "controls/BrowserToolbars.h"
#include "controls/FileIcon.h"
#include "controls/HierListbox.h"
#include "controls/NativeToolbar.h"
#include "controls/PlacedControls.h"
#include "controls/WindowHelpers.h"
#include "devices/DeviceRegistry.h"
#include "devices/DiskContentInfo.h"
#include "devices/LocalDisks.h"
#include "devices/LocalFile.h"
#include "foundation/ButtonHeights.h"
#include "foundation/Globals.h"
#include "framework/MenuActions.h"
#include "framework/Ui.h"
#include "partitions/ByteText.h"
#include "partitions/DiskPartitions.h"
#include "platform/disks/BlockDeviceIo.h"

namespace {

// Hooks from SetServices; each one is checked before use, so any of them may be left empty.
DisksWin::Services gServices;
// A QPointer turns null when the window is deleted on close, so Instance then builds a new one.
QPointer<DisksWin> gInstance;

// A partition row's tag: row tags hold framework objects.
class PartitionRowTag : public Object {
 public:
  explicit PartitionRowTag(PartitionDescRef part) : Part(std::move(part)) {}
  const PartitionDescRef Part;
};

// Null for rows whose tag isn't a PartitionRowTag, such as disk rows, which carry the disk itself
// as their tag.
PartitionDescRef partitionAt(const HierListbox& list, int row) {
  auto tag = list.RowTag(row).As<PartitionRowTag>();
  return tag ? tag->Part : nullptr;
}

DiskAccessorRef diskAt(const HierListbox& list, int row) { return list.RowTag(row).As<DiskAccessor>(); }

int32_t blockSizeOf(const DiskAccessorRef& disk) {
  int64_t size = disk->PhysBlockSize();
  // Falls back to 512 for a size of zero, below zero or too large for int32_t, so the size texts
  // get a usable block size.
  return size > 0 && size <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(size) : 512;
}

// Bytes of count map units, saturated for counts no disk can have.
int64_t unitsToBytes(int64_t count) {
  int64_t bytes = 0;
  // On overflow the result saturates by the sign of count: a huge positive count gives the int64_t
  // maximum, a huge negative one the minimum.
  if (__builtin_mul_overflow(count, DiskPartitions::MapUnit, &bytes))
    bytes = count < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return bytes;
}

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// A replaceable hook; helpText only asks whether it gives 0.
std::function<unsigned()> DisksWin::UserId = [] { return static_cast<unsigned>(::getuid()); };

void DisksWin::SetServices(Services services) { gServices = std::move(services); }

DisksWin* DisksWin::Existing() { return gInstance.data(); }

DisksWin* DisksWin::Instance() {
  // Builds a window on the first call and again after the previous one was closed and deleted.
  if (!gInstance) gInstance = new DisksWin;
  return gInstance.data();
}

DisksWin::DisksWin() {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("DisksWin"));
  if (gServices.InstallMenuBar) gServices.InstallMenuBar(this);
  setWindowTitle(QStringLiteral("Disks"));
  setMinimumSize(500, 100);
  setMaximumSize(32000, 32000);
  setWindowFlags((windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) &
                 ~Qt::WindowMaximizeButtonHint);
  resize(kDesignWidth, kDesignHeight);
  // Controls come first: tb_Open looks up items of mTb, and Event_Open focuses mDriveList and
  // resizes the window.
  createControls();
  tb_Open();
  Event_Open();
}

DisksWin::~DisksWin() = default;

void DisksWin::createControls() {
  auto* content = new QWidget(this);
  setCentralWidget(content);
  auto* layer = new PlacedControls(content, kDesignWidth, kDesignHeight);

  mDriveList = new HierListbox(content);
  mDriveList->setObjectName(QStringLiteral("driveList"));
  mDriveList->SetHierarchical(true);
  mDriveList->SetMultipleSelection(false);
  mDriveList->SetColumnCount(5);
  mDriveList->SetHasHeading(true);
  mDriveList->SetHeadings(QStringLiteral("Where\tSize\tPartition Offset\tType\tInfo"));
  mDriveList->SetColumnWidths(QStringLiteral("22%,20%,14%,8%,*"));
  mDriveList->SetRowHeight(20);
  // Row height and column shares count a point as a pixel; so does the
  // 11-point font, or bold sizes no longer fit their column once the
  // scroll bar takes its share.
  QFont listFont = QApplication::font();
  listFont.setPixelSize(11);
  mDriveList->setFont(listFont);
  mDriveList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Columns the user widened past the list's width scroll sideways.
  mDriveList->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mDriveList->setAttribute(Qt::WA_MacShowFocusRect, false);
  mDriveList->setDragEnabled(false);
  // The list and mInfoTxt take the same area; rebuildList shows exactly one of them.
  layer->Place(mDriveList, {0, 0, kDesignWidth, kDesignHeight}, {true, true, true, true});
  mDriveList->hide();  // shown once there are rows
  mDriveList->Change = [this] { updateControls(); };
  mDriveList->DoubleClick = [this] { doubleClicked(); };
  mDriveList->ExpandRow = [this](int row) { expandRow(row); };
  // Only rows tagged with a disk can be expanded; partition rows are leaves.
  mDriveList->IsFolder = [this](int row) { return diskAt(*mDriveList, row) != nullptr; };
  mDriveList->KeyDown = [this](const QString& key) {
    // A carriage return or key code 3 opens like a double-click and is taken; any other key
    // returns false.
    if (key.size() == 1 && (key[0].unicode() == 13 || key[0].unicode() == 3)) {
      doubleClicked();
      return true;
    }
    return false;
  };
  mDriveList->CellTextPaint = [this](CellGraphics& g, int row, int column, int, int) {
    // Paint calls may name rows outside the list; those are left alone.
    if (row < 0 || row >= mDriveList->ListCount()) return false;
    if (column == 0) drawIcon(g, row);
    // The flag read here is the cell tag set in setRowData or expandRow.
    if (isAPFSAtRow(row)) {
      g.ForeColor = Color{kAPFSColor};
      g.Bold = true;
    } else {
      g.ForeColor = Color{kPlainColor};
    }
    return false;
  };
  mDriveList->CellBackgroundPaint = [this](CellGraphics& g, int row, int) {
    if (row < 0 || row >= mDriveList->ListCount()) return false;
    // Odd rows get the stripe colour unless selected; the fill stops one pixel short of the row
    // height.
    if (row % 2 == 1 && !mDriveList->Selected(row)) {
      g.ForeColor = StripeRowColor();
      g.FillRect(0, 0, g.Width, mDriveList->RowHeight() - 1);
    }
    return false;
  };

  mDropHelper = new QTimer(this);
  mDropHelper->setObjectName(QStringLiteral("dropHelper"));
  // A single shot of 1 ms moves attaching out of dropEvent into a later turn of the event loop;
  // AttachPending reports it while it waits.
  mDropHelper->setSingleShot(true);
  mDropHelper->setInterval(1);
  connect(mDropHelper, &QTimer::timeout, this, [this] { dropHelper_Action(); });

  mTb = new DiskBrowserToolbar(this);
  addToolBar(mTb);
  connect(mTb, &QToolBar::actionTriggered, this,
          [this](QAction* item) { onToolButtonPressed(nullptr, Variant(item->objectName().toStdString())); });

  // The label stands over the list's area until the list has rows.
  mInfoTxt = new QLabel(QString(4, QChar('\n')) + QStringLiteral("Loading…"), content);
  mInfoTxt->setObjectName(QStringLiteral("infoTxt"));
  // Top-aligned, so the leading newlines in its text set how far down it sits.
  mInfoTxt->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  mInfoTxt->setWordWrap(true);
  mInfoTxt->setStyleSheet(QStringLiteral("color: #000000"));
  mInfoTxt->setAutoFillBackground(true);
  layer->Place(mInfoTxt, {0, 0, kDesignWidth, kDesignHeight}, {true, true, true, true});

  // Laid out above the content area, out of sight; their commands work all the same.
  auto bevel = [&](const char* name, const char* caption, int left, auto action) {
    auto* button = new QPushButton(QString::fromLatin1(caption), content);
    button->setObjectName(QString::fromLatin1(name));
    button->setFocusPolicy(Qt::NoFocus);
    // updateControls enables Eject and View as the selection allows.
    button->setEnabled(false);
    layer->Place(button, {left, -152, 60, 22}, {true, true, false, false});
    button->hide();
    connect(button, &QPushButton::clicked, this, action);
    return button;
  };
  mRefreshBut = bevel("refreshBut", "Refresh", 11, [this] { doRefresh(); });
  mEjectBut = bevel("ejectBut", "Eject", 83, [this] { doEject(); });
  mViewBut = bevel("viewBut", "View", 155, [this] { doOpen(); });

  MenuActions::Bind(this, QStringLiteral("FileClose"), [this] {
    close();
    return true;
  });
  MenuActions::Bind(this, QStringLiteral("DiskEject"), [this] {
    doEject();
    return true;
  });
  MenuActions::Bind(this, QStringLiteral("FileRefresh"), [this] {
    doRefresh();
    return true;
  });
}

// The framework toolbar stays hidden; the native one shows its two buttons.
void DisksWin::tb_Open() {
  WindowHelpers::ToolbarOpened(mTb);
  mTb->hide();
  // Both native buttons report through the same handler as the framework toolbar, keyed by their
  // Variant name.
  auto press = [this](NSToolbarButton* button, const Variant& ref) { onToolButtonPressed(button, ref); };
  // A missing picture gives an empty image rather than a null dereference.
  auto picture = [](PictureRef pic) { return pic ? *pic : QImage(); };
  NSToolbarButton* buttons[] = {
      new NSToolbarButton(QStringLiteral("ToolRefresh"), QStringLiteral("Refresh"), QStringLiteral("Reloads all disks"),
                          picture(icon_sync_64()), 34, press, Variant("ToolRefresh")),
      new NSToolbarButton(QStringLiteral("ToolOpen"), QStringLiteral("View"),
                          QStringLiteral("Opens new window showing the APFS container"), picture(icon_eye_64()), 34,
                          press, Variant("ToolOpen")),
  };
  mMacToolbar = new NSToolbarMain(QStringLiteral("window1_toolbar"));
  for (NSToolbarButton* button : buttons) {
    mMacToolbar->AddButton(button);
    // Links each native button to the framework item of the same name, where one exists, so that
    // item knows its native counterpart.
    if (MyToolButton* item = toolbuttonNamed(button->Name)) item->MacButton = button;
  }
  mMacToolbar->setMovable(false);
  mMacToolbar->AttachTo(this);
  mMacToolbar->setVisible(true);
}

void DisksWin::Event_Open() {
  Globals::FixButtonHeights(this);
  mDriveList->setFocus();
  setAcceptDrops(true);
  if (SmartPreferences* prefs = gServices.Preferences ? gServices.Preferences() : nullptr) {
    // The saved size falls back to the current size when the preference is missing.
    int w = prefs->Value("DisksWin Width", int32_t(width()), false).Int32Value();
    int h = prefs->Value("DisksWin Height", int32_t(height()), false).Int32Value();
    resize(w, h);  // held inside the minimum and maximum size
  }
}

void DisksWin::ShowDisks(const std::shared_ptr<DisksHost>& host) {
  show();
  raise();
  activateWindow();
  // Only the first host is taken: a different one later only beeps, and the same one just brings
  // the window forward.
  if (diskLister) {
    if (host != diskLister) Ui::Beep();
  } else if (host) {
    diskLister = host;
    // Null when the host isn't a LocalDisks; doAttachFile then refuses dropped files.
    mLocalDisks = std::dynamic_pointer_cast<LocalDisks>(host);
    rebuildList(true, false);
  }
  mDriveList->setFocus();
}

void DisksWin::closeEvent(QCloseEvent* event) {
  // An eject serves events while it waits; the window must outlive it.
  if (mEjecting) {
    Ui::Beep();
    event->ignore();
    return;
  }
  // Runs before accept, since the window is deleted on close.
  StoreSize();
  if (SmartPreferences* prefs = gServices.Preferences ? gServices.Preferences() : nullptr) prefs->Sync(false);
  event->accept();
}

void DisksWin::StoreSize() {
  if (SmartPreferences* prefs = gServices.Preferences ? gServices.Preferences() : nullptr) {
    prefs->SetValue("DisksWin Width", int32_t(width()));
    prefs->SetValue("DisksWin Height", int32_t(height()));
  }
}

// ---- Rows ----

void DisksWin::rebuildList(bool firstShow, bool userRefresh) {
  // Does nothing before ShowDisks has set a host.
  if (!diskLister) return;
  std::vector<DiskAccessorRef> disks;
  DeviceRegistry::DiskListChanged();
  diskLister->FindDisks(disks);

  // Deleting all rows also drops partition rows; disks with APFS partitions are expanded again
  // below.
  mDriveList->DeleteAllRows();
  // Shifts column 0 text right by a row height plus 2 to leave room for the icon drawIcon paints.
  mDriveList->SetColumnAlignmentOffset(0, mDriveList->RowHeight() + 2);
  for (const DiskAccessorRef& disk : disks) {
    if (!disk) continue;
    if (disk->HasPartitions()) mDriveList->AddFolder(text(disk->LocalName()));
    else mDriveList->AddRow(text(disk->LocalName()));
    int row = mDriveList->LastIndex();
    mDriveList->SetRowTag(row, disk);
    // Only the first show and a user refresh make each disk read itself again; rebuilds after a
    // drop or an eject reuse what was read.
    if (firstShow || userRefresh) disk->Refresh();
    setRowData(row, disk);
    if (disk->HasPartitionsWithAPFS()) mDriveList->SetExpanded(row, true);
  }

  if (mDriveList->ListCount() > 0) {
    mInfoTxt->hide();
    mDriveList->show();
  } else {
    mDriveList->hide();
    mInfoTxt->setText(QStringLiteral("\n") + helpText());
    mInfoTxt->show();
  }
  // Runs after the show or hide above, since it takes the list's hidden state as the sign of
  // whether rows exist.
  updateControls();
}

QString DisksWin::helpText() const {
  QString help = QStringLiteral("No accessible disks found.\nYou can drag disk image files here to view them.");
  // Whole disks (/dev/sdX, /dev/nvmeXnY) are readable by root and the "disk" group only.
  if (UserId() != 0)
    help += QStringLiteral("\n\nYou may need to be the root user to see local disks,\n"
                           "or change the access rights accordingly, see the manual.");
  return help;
}

void DisksWin::setRowData(int row, const DiskAccessorRef& disk) {
  DiskContentInfoRef info = disk->DiskInfo();
  QString type = QStringLiteral("?");
  bool apfs = false;
  // The type column shows the map kind, or for a single-volume map the file system of its one
  // partition; a single map with no partitions or more than one shows "-", and unknown kinds "?".
  switch (info->partType) {
    case DiskPartitions::MapMBR: type = QStringLiteral("MBR"); break;
    case DiskPartitions::MapGPT: type = QStringLiteral("GPT"); break;
    case DiskPartitions::MapAPM: type = QStringLiteral("APM"); break;
    case DiskPartitions::MapSingle:
      if (info->partitions && info->partitions->PartsUbound() == 0) {
        PartitionDescRef only = info->partitions->Parts(0);
        type = text(only->FSInfo());
        apfs = only->PartTypeCode() == PartitionDesc::TypeAPFS;
      } else {
        type = QStringLiteral("-");
      }
      break;
    default: break;
  }
  std::string infoText = disk->DeviceProductName();
  if (!disk->DeviceSerialNumber().empty()) infoText += " (" + disk->DeviceSerialNumber() + ")";

  // The cell tag on column 1 is the APFS flag isAPFSAtRow reads; for a disk row it is set only for
  // a single-volume APFS disk.
  mDriveList->SetCellTag(row, 1, apfs);
  mDriveList->SetCell(row, 1, text(Globals::BlocksText(disk->PhysBlockCount(), blockSizeOf(disk), true)));
  // Disk rows have no partition offset.
  mDriveList->SetCell(row, 2, QString());
  mDriveList->SetCell(row, 3, type);
  mDriveList->SetCell(row, 4, text(infoText));
}

void DisksWin::expandRow(int row) {
  DiskAccessorRef disk = diskAt(*mDriveList, row);
  if (!disk) return;
  std::shared_ptr<DiskPartitions> parts = disk->DiskInfo()->partitions;
  if (!parts) return;
  const int32_t blockSize = blockSizeOf(disk);
  // PartsUbound is the last index, so the loop is inclusive; rows are numbered from 1 and null
  // entries are skipped, leaving a gap in the numbering.
  for (int32_t i = 0; i <= parts->PartsUbound(); ++i) {
    PartitionDescRef p = parts->Parts(i);
    if (!p) continue;
    mDriveList->AddRow(QStringLiteral("Partition ") + QString::number(i + 1));
    int r = mDriveList->LastIndex();
    mDriveList->SetRowTag(r, std::make_shared<PartitionRowTag>(p));
    // Cell 0 carries the partition's index, cell 1 the APFS flag that enables View.
    mDriveList->SetCellTag(r, 0, int32_t(i));
    mDriveList->SetCellTag(r, 1, p->PartTypeCode() == PartitionDesc::TypeAPFS);
    // Starts and lengths count 512-byte units whatever the disk's block size.
    mDriveList->SetCell(r, 1, text(Globals::SizeAndBlocksText(unitsToBytes(p->allocatedBlocks), blockSize, true)));
    mDriveList->SetCell(r, 2, text(Globals::Int64ToText(p->startBlk)));
    mDriveList->SetCell(r, 3, text(p->FSInfo()));
    mDriveList->SetCell(r, 4, text(p->typeStr));
  }
  updateControls();
}

bool DisksWin::isAPFSAtRow(int row) const { return mDriveList->CellTag(row, 1).BooleanValue(); }

void DisksWin::drawIcon(CellGraphics& g, int row) {
  int h = mDriveList->RowHeight();
  // The largest even size up to the row height minus 3, or 16 when that is under 12: height 20
  // gives 16, height 14 gives 10 and so 16.
  int size = (h - 3) - ((h - 3) % 2);
  if (size < 12) size = 16;
  const FileIconRef& icon = partitionAt(*mDriveList, row) ? FileIcon::GenericPartitionIcon : FileIcon::GenericDiskIcon;
  if (icon) icon->DrawInto(g.Painter, size, 0, 1);
}

// ---- Toolbar and refresh ----

MyToolButton* DisksWin::toolbuttonNamed(const QString& name) const {
  // Null when no item has that name or it isn't a MyToolButton.
  return dynamic_cast<MyToolButton*>(ToolItemNamed(*mTb, name));
}

void DisksWin::onToolButtonPressed(NSToolbarButton*, const Variant& ref) {
  const std::string name = ref.StringValue();
  if (name == "ToolOpen") doOpen();
  else if (name == "ToolRefresh") doRefresh();
}

void DisksWin::doRefresh() {
  // Refused while an eject serves events or a refresh is already running, so neither rebuilds the
  // rows under the other.
  if (mEjecting || mRefreshing) {
    Ui::Beep();
    return;
  }
  mRefreshing = true;
  MyToolButton* refresh = toolbuttonNamed(QStringLiteral("ToolRefresh"));
  if (refresh) refresh->Enabled(false);
  rebuildList(false, true);
  if (refresh) refresh->Enabled(true);
  mRefreshing = false;
}

void DisksWin::updateControls() {
  // A hidden list means there are no rows, so nothing can be ejected or viewed.
  const bool listed = !mDriveList->isHidden();
  mEjectBut->setEnabled(listed && mDriveList->SelCount() >= 1);
  // View needs exactly one selected row marked APFS.
  const bool openable = listed && mDriveList->SelCount() == 1 && isAPFSAtRow(mDriveList->ListIndex());
  if (MyToolButton* open = toolbuttonNamed(QStringLiteral("ToolOpen"))) open->Enabled(openable);
  mViewBut->setEnabled(openable);
  mDriveList->setFocus();
}

// ---- Opening ----

void DisksWin::doubleClicked() {
  if (mDriveList->SelCount() == 1 && isAPFSAtRow(mDriveList->ListIndex())) doOpen();
  else Ui::Beep();
}

void DisksWin::doOpen() {
  // Each selected row gives one provider; each that passes the checks below opens its own browser.
  for (const ContainerProvisionRef& provider : AffectedContainerProviders()) {
    ContainerRef c = provider->CurrentContainer();
    // A partition that starts outside its disk has no window to read; its
    // row is never marked, so only a forced View gets here.
    if (!c) continue;
    // The window reads the medium the list read, through the list's own
    // descriptor, held open (an idle-closed one opened again only when it is
    // still that medium) until the window has its own.
    auto local = std::dynamic_pointer_cast<LocalDiskBase>(c->BaseDisk());
    std::optional<IdleDeviceAccessor> held;
    if (local) held.emplace(*local);
    std::string whyNot;
    if (!hasAPFS(c, whyNot)) {
      // The list shows the disk as it was read; the medium may have changed since.
      Ui::Beep();
      Ui::MessageBox(whyNot + " Refresh the list to read the disk again.");
      continue;
    }
    // Non-local disks give -1, which is passed to OpenBrowser as is.
    const int sourceFd = local ? local->MediumDescriptor() : -1;
    if (local && sourceFd < 0) {
      Ui::Beep();
      Ui::MessageBox("The disk has become unavailable. Refresh the list to read the disk again.");
      continue;
    }
    if (gServices.OpenBrowser) gServices.OpenBrowser(c->LocalPath(), c->PhysStartOfContainer(1), sourceFd);
  }
}

bool DisksWin::hasAPFS(const ContainerRef& c, std::string& whyNot) {
  // The row shows the medium as it was read: another one at the same path,
  // or this one written since, may hold anything at that place.
  auto local = std::dynamic_pointer_cast<LocalDiskBase>(c->BaseDisk());
  if (local && local->MediumChanged()) {
    whyNot = "The disk has changed since the list was made.";
    return false;
  }
  // Block 0 is read only when the container has one; a null result covers both no block and a
  // failed read.
  DataCacheRef block0 = c->BlockCount() >= 1 ? c->ReadBlockAt(0, false) : nullptr;
  if (!block0) {
    std::string reason = c->BaseDisk() ? c->BaseDisk()->LastErrorMsg() : std::string();
    // For example a base error "Read past EOF" gives "Can't read the APFS container: Read past
    // EOF."; with no error the text just ends in a period.
    whyNot = "Can't read the APFS container" + (reason.empty() ? std::string(".") : ": " + reason + ".");
    return false;
  }
  if (!ByteText::TextEqualsAt(*block0, 32, "NXSB")) {
    whyNot = "There is no APFS container here any more.";
    return false;
  }
  return true;
}

std::vector<ContainerProvisionRef> DisksWin::AffectedContainerProviders() {
  std::vector<ContainerProvisionRef> providers;
  // Every selected row gives a provider, even one with a null container; doOpen skips those.
  for (int row = 0; row < mDriveList->ListCount(); ++row) {
    if (!mDriveList->Selected(row)) continue;
    ContainerRef c;
    if (PartitionDescRef p = partitionAt(*mDriveList, row)) c = p->Partition();
    else if (DiskAccessorRef disk = diskAt(*mDriveList, row)) c = std::make_shared<Container>(disk, 512, false);
    providers.push_back(std::make_shared<ContainerProvider>(c, this, -1));
  }
  return providers;
}

ContainerRef DisksWin::CurrentContainer() {
  // Only a single selected disk row gives a container; a partition row gives null here.
  if (mDriveList->SelCount() != 1 || mDriveList->ListIndex() < 0) return nullptr;
  DiskAccessorRef disk = diskAt(*mDriveList, mDriveList->ListIndex());
  return disk ? std::make_shared<Container>(disk, 512, false) : nullptr;
}

// ---- Dropped files and eject ----

void DisksWin::dragEnterEvent(QDragEnterEvent* event) {
  // Only drags carrying URLs are accepted; the drop decides which of them are usable.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void DisksWin::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void DisksWin::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  for (const QUrl& url : urls) {
    // Non-local or empty URLs beep; the rest are queued, and a second drop before the timer fires
    // just adds to the queue and restarts it.
    if (url.isLocalFile() && !url.toLocalFile().isEmpty())
      mFilesToAttach.emplace_back(url.toLocalFile().toStdString());
    else
      Ui::Beep();
  }
  event->acceptProposedAction();
  mDropHelper->start();
}

bool DisksWin::AttachPending() const { return mDropHelper->isActive(); }

void DisksWin::dropHelper_Action() {
  // The eject re-arms the timer when it ends.
  if (mEjecting) return;
  // Takes files from the back, so the last one dropped attaches first; after the first failure the
  // loop stops and the rest stay queued for the next time the timer fires.
  while (!mFilesToAttach.empty()) {
    std::filesystem::path file = std::move(mFilesToAttach.back());
    mFilesToAttach.pop_back();
    DiskAccessorRef disk;
    if (!doAttachFile(file, disk)) break;
  }
  // Rebuilt even when nothing was attached, without making the disks read themselves again.
  rebuildList(false, false);
}

bool DisksWin::doAttachFile(const std::filesystem::path& file, DiskAccessorRef& disk) {
  // Each check shows an alert and returns false through this helper.
  auto alert = [](const std::string& message, const std::string& explanation) {
    WindowHelpers::NoteAlert(nullptr, message, explanation);
    return false;
  };
  if (file.empty()) return alert("Can't open", "The path is invalid");
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec))
    return alert("Can't attach folders or volumes.", "Open only files, such as disk images.");
  const std::string cantAttach = "Can't attach file '" + file.filename().string() + "'";
  if (!mLocalDisks) return alert(cantAttach, "Files can be attached only to the list of local disks.");

  // The probe opens the file as the source will, so an unreadable file is told here.
  BlockDeviceIo probe;
  // Opening and reading happen before any source exists, so an unreadable or empty file is refused
  // with the probe's own text.
  if (!probe.Open(file.string())) return alert(cantAttach, probe.ErrorText());
  if (probe.ByteSize() == 0) return alert(cantAttach, "The file is empty.");
  // Zeroed so a file shorter than 512 bytes leaves the rest of head at zero; got tells
  // BlockSizeOfHead how much of it is real.
  uint8_t head[512] = {};
  int64_t got = probe.ReadAt(0, head, static_cast<int64_t>(sizeof head));
  if (got < 0) return alert(cantAttach, probe.ErrorText());
  // The block size is guessed from the head and the file's size, before the source exists.
  const int32_t blockSize = LocalFile::BlockSizeOfHead(head, got, probe.ByteSize());
  probe.Close();

  // Construct may return a source of another type than a plain file, chosen from the file's
  // header.
  std::shared_ptr<LocalDiskBase> source = LocalFile::Construct(file, blockSize);
  // Duplicates are found by LocalName, which names the file together with its folder.
  if (mLocalDisks->IsAttached(source->LocalName())) return alert(cantAttach, "It may already be attached.");
  if (!mLocalDisks->AddFile(source)) {
    std::string why = source->LastErrorMsg();
    return alert(cantAttach, why.empty() ? "The file could not be opened." : why);
  }
  disk = source;
  return true;
}

void DisksWin::doEject() {
  // Refused during another eject or a refresh, like doRefresh.
  if (mEjecting || mRefreshing) {
    Ui::Beep();
    return;
  }
  int row = mDriveList->ListIndex();
  // Nothing to eject when the list is hidden or nothing is selected.
  if (mDriveList->isHidden() || row < 0) return;
  DiskAccessorRef disk = diskAt(*mDriveList, row);
  // A partition row ejects the disk that holds its container.
  if (!disk) {
    PartitionDescRef p = partitionAt(*mDriveList, row);
    if (p && p->Container()) disk = p->Container()->BaseDisk();
  }
  if (!disk) return;

  // Set before the eject, which serves events: close, refresh, another eject and the drop timer
  // all check it meanwhile.
  mEjecting = true;
  disk->Close();
  // Serves events for as long as the device takes (up to a minute).
  const bool ejected = disk->Eject();
  // The disk leaves the host's list only when the eject succeeded.
  if (ejected && mLocalDisks) mLocalDisks->Remove(disk);
  mEjecting = false;
  // Rows may have changed while events were served: build them anew.
  rebuildList(false, false);
  // Files dropped during the eject were held back by dropHelper_Action; the timer is started again
  // for them.
  if (!mFilesToAttach.empty()) mDropHelper->start();
}
