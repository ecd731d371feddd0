#pragma once
// A toolbar that is its own item source, shown in place of a window's own
// toolbar. NativeToolbar is the host: attached to a window it asks at once for
// the default item identifiers and for the item of each one, and shows each
// item's view with the item's label under it (or, in the icon-only mode, the
// view alone). NSToolbarMain keeps the identifiers and a map from identifier
// to button; NSToolbarButton is the small button that an item shows, with a
// press callback and a weak link to the item that shows it.

#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QToolBar>
#include <QToolButton>

#include <functional>
#include <map>
#include <memory>
#include <variant>

#include "framework/Variant.h"

class QLabel;
class QMainWindow;

// One item of a native toolbar: its labels and the view it shows.
class NativeToolbarItem {
 public:
  // The identifier of a flexible space, which the host makes itself.
  static const QString FlexibleSpaceIdentifier;

  explicit NativeToolbarItem(QString identifier) : Identifier(std::move(identifier)) {}

  const QString Identifier;
  QString Label;
  QString PaletteLabel;
  QString ToolTip;
  QPointer<QWidget> View;
  QPointer<QLabel> LabelView;  // the label as the host shows it; nullptr when it shows none

  bool Enabled() const { return mEnabled; }
  // Whether the item can be used; its view and its label follow.
  void SetEnabled(bool value);

 private:
  bool mEnabled = true;
};

class NativeToolbar : public QToolBar {
 public:
  // What an item shows, by Cocoa's display-mode numbers.
  enum class DisplayMode { IconAndLabel = 1, IconOnly = 2 };

  explicit NativeToolbar(const QString& identifier);

  // Read when the toolbar is attached.
  DisplayMode displayMode = DisplayMode::IconAndLabel;

  // Shows the toolbar in window and fills it: the item of every default
  // identifier is asked for, in order, and its view shown (once).
  void AttachTo(QMainWindow* window);

  // The requests of the host; public so that tests can make them too.
  virtual std::shared_ptr<NativeToolbarItem> Event_itemForItemIdentifier(const QString& identifier,
                                                                        bool willBeInserted) = 0;
  virtual const QStringList& Event_toolbarDefaultItemIdentifiers() = 0;
  virtual const QStringList& Event_toolbarAllowedItemIdentifiers() = 0;
};

class NSToolbarButton : public QToolButton {
 public:
  using ActionProc = std::function<void(NSToolbarButton* button, const Variant& ref)>;

  // A width x 23 button showing icon at 15 x 15, with no text of its own;
  // title becomes its item's label. A press calls action(this, ref).
  NSToolbarButton(const QString& name, const QString& title, const QString& toolTip, const QImage& icon, int width,
                  ActionProc action, Variant ref);

  QString Name;   // the item identifier the button stands for
  QString Title;  // label of its toolbar item

  // The item that shows the button, nullptr when it is gone; raises
  // NilObjectException before SetOwner.
  std::shared_ptr<NativeToolbarItem> Owner() const;
  void SetOwner(const std::shared_ptr<NativeToolbarItem>& owner);

 private:
  ActionProc mAction;
  Variant mRef;
  bool mOwned = false;
  std::weak_ptr<NativeToolbarItem> mOwner;
};

class NSToolbarMain : public NativeToolbar {
 public:
  explicit NSToolbarMain(const QString& identifier);

  // The button's Name becomes the next identifier (a name added twice is
  // listed twice; the later button is kept). The toolbar owns the button.
  void AddButton(NSToolbarButton* button);
  // A flexible space as the next identifier; the argument is not used.
  void AddFlexibleSpace(NSToolbarButton* unused);

  // A new item per request, whose view is the identifier's button, which
  // from then on names that item as its Owner. nullptr for an identifier
  // without a button.
  std::shared_ptr<NativeToolbarItem> Event_itemForItemIdentifier(const QString& identifier,
                                                                bool willBeInserted) override;
  // Both sets are the identifiers in the order added.
  const QStringList& Event_toolbarDefaultItemIdentifiers() override { return mItemIdentifiers; }
  const QStringList& Event_toolbarAllowedItemIdentifiers() override { return mItemIdentifiers; }

 private:
  QStringList mItemIdentifiers;
  // A button under its Name; the item last made for it under the Name with
  // "_" appended. The map keeps the items alive; buttons link to them weakly.
  std::map<QString, std::variant<QPointer<NSToolbarButton>, std::shared_ptr<NativeToolbarItem>>> mItemDict;
};
