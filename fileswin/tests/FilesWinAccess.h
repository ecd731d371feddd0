#pragma once
// How the browser window's tests, its benchmark and the program's test
// driver reach its controls, which the window keeps to itself.

#include "fileswin/FilesWin.h"

struct FilesWinAccess {
  explicit FilesWinAccess(FilesWin* win)
      : dirs(win->dirs),
        flat(win->flat),
        flatLbl(win->flatLbl),
        leftMsgLbl(win->leftMsgLbl),
        splitter1(win->splitter1),
        tb(win->tb),
        busyOverlay(win->busyOverlay),
        cancelBut(win->cancelBut),
        busyWheel(win->busyWheel),
        progressCtrl(win->progressCtrl) {}
  FilesListbox* const dirs;
  FilesListbox* const flat;
  QLabel* const flatLbl;
  QLabel* const leftMsgLbl;
  VeskSplitter* const splitter1;
  FileBrowserToolbar* const tb;
  BusyOverlay* const busyOverlay;
  QPushButton* const cancelBut;
  QWidget* const busyWheel;
  QProgressBar* const progressCtrl;
};

inline FilesWinAccess Controls(FilesWin* win) { return FilesWinAccess(win); }
