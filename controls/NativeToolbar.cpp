#include "controls/NativeToolbar.h"

#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QVBoxLayout>

#include <set>

#include "framework/RuntimeException.h"

const QString NativeToolbarItem::FlexibleSpaceIdentifier = QStringLiteral("NSToolbarFlexibleSpaceItem");

void NativeToolbarItem::SetEnabled(bool value) {
  mEnabled = value;
  if (View) View->setEnabled(value);
  if (LabelView) LabelView->setEnabled(value);
}

NativeToolbar::NativeToolbar(const QString& identifier) { setObjectName(identifier); }

void NativeToolbar::AttachTo(QMainWindow* window) {
  window->addToolBar(this);
  std::set<QWidget*> shown;
  for (const QString& identifier : Event_toolbarDefaultItemIdentifiers()) {
    if (identifier == NativeToolbarItem::FlexibleSpaceIdentifier) {
      auto* space = new QWidget(this);
      space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
      addWidget(space);
      continue;
    }
    auto item = Event_itemForItemIdentifier(identifier, true);
    if (!item || !item->View || !shown.insert(item->View).second) continue;
    item->View->setEnabled(item->Enabled());
    item->View->show();  // the toolbar leaves a hidden widget hidden
    if (displayMode == DisplayMode::IconOnly) {
      addWidget(item->View);
      continue;
    }
    // The view keeps its own size; the label goes under it, centred, in the
    // small type of a toolbar's captions.
    auto* frame = new QWidget(this);
    frame->setObjectName(identifier);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(4, 0, 4, 0);
    column->setSpacing(1);
    column->addWidget(item->View, 0, Qt::AlignHCenter);
    auto* label = new QLabel(item->Label, frame);
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setEnabled(item->Enabled());
    column->addWidget(label, 0, Qt::AlignHCenter);
    item->LabelView = label;
    addWidget(frame);
  }
}

NSToolbarButton::NSToolbarButton(const QString& name, const QString& title, const QString& toolTip,
                                 const QImage& icon, int width, ActionProc action, Variant ref)
    : Name(name), Title(title), mAction(std::move(action)), mRef(std::move(ref)) {
  setGeometry(0, 0, width, 23);
  setFixedSize(width, 23);
  setIcon(QIcon(QPixmap::fromImage(icon)));
  setIconSize(QSize(15, 15));
  setToolTip(toolTip);
  setAutoRaise(true);
  // A button made without an action does nothing when pressed.
  connect(this, &QToolButton::clicked, this, [this] {
    if (mAction) mAction(this, mRef);
  });
}

std::shared_ptr<NativeToolbarItem> NSToolbarButton::Owner() const {
  if (!mOwned) throw NilObjectException("The toolbar has not made an item for " + Name.toStdString());
  return mOwner.lock();
}

void NSToolbarButton::SetOwner(const std::shared_ptr<NativeToolbarItem>& owner) {
  mOwner = owner;
  mOwned = true;
}

NSToolbarMain::NSToolbarMain(const QString& identifier) : NativeToolbar(identifier) {
  // Captions under the icons: nothing else on this toolbar names its buttons.
  displayMode = DisplayMode::IconAndLabel;
}

void NSToolbarMain::AddButton(NSToolbarButton* button) {
  button->setParent(this);
  button->hide();  // until the host shows it as an item's view
  mItemIdentifiers.append(button->Name);
  mItemDict[button->Name] = QPointer<NSToolbarButton>(button);
}

void NSToolbarMain::AddFlexibleSpace(NSToolbarButton*) {
  mItemIdentifiers.append(NativeToolbarItem::FlexibleSpaceIdentifier);
}

std::shared_ptr<NativeToolbarItem> NSToolbarMain::Event_itemForItemIdentifier(const QString& identifier, bool) {
  auto found = mItemDict.find(identifier);
  if (found == mItemDict.end()) return nullptr;
  auto* slot = std::get_if<QPointer<NSToolbarButton>>(&found->second);
  if (!slot || !*slot) return nullptr;
  NSToolbarButton* button = *slot;
  auto item = std::make_shared<NativeToolbarItem>(identifier);
  item->Label = button->Title;
  item->PaletteLabel = button->Title;
  item->ToolTip = button->toolTip();
  item->View = button;
  button->SetOwner(item);
  mItemDict[identifier + "_"] = item;
  return item;
}
