#include "apfs/CataloguePaths.h"

#include <unordered_map>
#include <utility>

#include "framework/Database.h"
#include "framework/RuntimeException.h"

// ---- DumpedDirItem -------------------------------------------------------------

DumpedDirItem::DumpedDirItem(int64_t parID_, int64_t id_, std::string name_)
    : id(id_), name(std::move(name_)), parID(parID_) {}

void DumpedDirItem::Release() {
  // Without recursion: a deep tree must not exhaust the stack.
  std::vector<std::shared_ptr<DumpedDirItem>> pending = std::move(children);
  children.clear();
  parent = nullptr;
  while (!pending.empty()) {
    auto item = std::move(pending.back());
    pending.pop_back();
    item->parent = nullptr;
    for (auto& child : item->children) pending.push_back(std::move(child));
    item->children.clear();
  }
}

std::string DumpedDirItem::ownPath() const {
  if (parID == 2) return "/" + name;
  return id == 2 ? "/" : name;
}

std::string DumpedDirItem::Path() {
  if (!_path.empty()) return _path;
  // Walk up to a folder whose path is known or needs no parent, marking the
  // way so that a loop of parents is found instead of followed for ever.
  std::vector<DumpedDirItem*> chain{this};
  mOnChain = true;
  auto unmark = [&] {
    for (auto* item : chain) item->mOnChain = false;
  };
  DumpedDirItem* top = this;
  while (top->_path.empty() && top->parID > 2) {
    DumpedDirItem* up = top->parent.get();
    if (!up) {
      unmark();
      throw RuntimeException("The folder \"" + top->name + "\" (id " + std::to_string(top->id) +
                             ") has no parent folder " + std::to_string(top->parID) + " in the catalogue.");
    }
    if (up->mOnChain) {
      unmark();
      throw RuntimeException("The parents of the folder \"" + up->name + "\" (id " + std::to_string(up->id) +
                             ") form a loop in the catalogue.");
    }
    up->mOnChain = true;
    chain.push_back(up);
    top = up;
  }
  unmark();
  std::string path = top->_path.empty() ? top->ownPath() : top->_path;
  top->_path = path;
  for (size_t i = chain.size() - 1; i-- > 0;) {
    path += "/" + chain[i]->name;
    chain[i]->_path = path;
  }
  return _path;
}

// ---- The path table -------------------------------------------------------------

bool WriteFolderPaths(SQLiteDatabase& db, int32_t volumeRowID, bool foldersOnly, std::string& error) {
  std::string query = "SELECT cnid,inode_cnid,name FROM named WHERE volume_rowid=" + std::to_string(volumeRowID);
  if (foldersOnly) query += " AND type=4";

  // The folders in the order first met; a later row of the same id replaces
  // the earlier one in its place.
  std::vector<std::shared_ptr<DumpedDirItem>> order;
  std::unordered_map<int64_t, size_t> items;
  auto root = std::make_shared<DumpedDirItem>(0, 1, "");
  order.push_back(root);
  items[1] = 0;
  // Every item, not only the root's tree: folders in a loop of parents hang
  // on no root and would keep each other alive.
  struct ReleaseAll {
    std::vector<std::shared_ptr<DumpedDirItem>>& order;
    ~ReleaseAll() {
      for (auto& item : order) item->Release();
    }
  } releaseAll{order};

  {
    auto rs = db.SQLSelect(query);
    if (!rs) {
      error = db.ErrorMessage();
      return false;
    }
    for (; !rs->AfterLastRow(); rs->MoveNext()) {
      auto item = std::make_shared<DumpedDirItem>(rs->ColumnValue(1).Int64Value(), rs->ColumnValue(2).Int64Value(),
                                                  rs->ColumnValue(3).StringValue());
      auto [at, fresh] = items.try_emplace(item->id, order.size());
      if (fresh) order.push_back(std::move(item));
      else order[at->second] = std::move(item);
    }
    if (db.Error()) {
      error = db.ErrorMessage();
      return false;
    }
  }

  for (auto& item : order) {
    auto up = items.find(item->parID);
    if (up == items.end() || item->parID == item->id) continue;
    auto& parentItem = order[up->second];
    parentItem->children.push_back(item);
    item->parent = parentItem;
  }

  bool failed = false;
  db.SetAutoCommit(false);
  auto insert = db.Prepare("INSERT INTO path (volume_rowid, cnid, path) VALUES (?1, ?2, ?3)");
  if (!insert) {
    error = db.ErrorMessage();
    failed = true;
  }
  for (size_t i = 0; !failed && i < order.size(); ++i) {
    std::string path;
    try {
      path = order[i]->Path();
    } catch (const RuntimeException& e) {
      error = e.Message;
      failed = true;
      break;
    }
    insert->BindInt64(1, volumeRowID);
    insert->BindInt64(2, order[i]->id);
    insert->BindText(3, path);
    if (!insert->Execute()) {
      error = db.ErrorMessage();
      failed = true;
    }
  }
  insert.reset();
  if (failed) {
    db.Rollback();
  } else {
    db.Commit();
    if (db.Error()) {
      error = db.ErrorMessage();
      failed = true;
    }
  }
  db.SetAutoCommit(true);
  return !failed;
}
