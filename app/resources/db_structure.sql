-- Catalogue of the volumes of one APFS container.
-- log, disk, volume and path are written by the application; named, inode
-- and xattr by the APFS library, one volume at a time. Times are nanoseconds
-- since 1970-01-01 00:00 UTC; ids are the volume's inode (object) numbers.

BEGIN;

CREATE TABLE log (
  [when] TEXT,            -- local time, YYYY-MM-DD HH:MM:SS
  info TEXT
);

CREATE TABLE disk (
  info TEXT               -- the container's source path
);

CREATE TABLE volume (
  disk_rowid INTEGER,
  [index] INTEGER,        -- the volume's index in the container
  name TEXT
);

-- One row per directory entry; the root folder and the private folder appear
-- as entries of id 1.
CREATE TABLE named (
  volume_rowid INTEGER,
  cnid INTEGER,           -- the folder that holds the entry
  inode_cnid INTEGER,     -- the entry's inode
  name TEXT,
  type INTEGER            -- 4 folder, 8 file, 10 symbolic link, 1/2/6/12 other kinds
);

-- One row per inode.
CREATE TABLE inode (
  volume_rowid INTEGER,
  cnid INTEGER,
  parent_cnid INTEGER,
  name TEXT,
  created INTEGER,
  modified INTEGER,
  changed INTEGER,
  accessed INTEGER,
  uid INTEGER,
  gid INTEGER,
  mode INTEGER,
  datalen INTEGER,        -- logical size of the data (uncompressed size when compressed); NULL without data
  nlink INTEGER,          -- hard links of a file, entries of a folder
  bsd_flags INTEGER
);

-- One row per extended attribute.
CREATE TABLE xattr (
  volume_rowid INTEGER,
  cnid INTEGER,           -- the inode that carries it
  name TEXT,
  type INTEGER,           -- the attribute's flags: 1 data stream, 2 embedded, 4 owned by the file system (6: a link target)
  loglen INTEGER,         -- logical length of its data
  data TEXT               -- the target of a symbolic link; NULL for other attributes
);

-- The full path of every folder.
CREATE TABLE path (
  volume_rowid INTEGER,
  cnid INTEGER,
  path TEXT
);

CREATE INDEX inode_by_cnid ON inode (volume_rowid, cnid);
CREATE INDEX xattr_by_cnid ON xattr (volume_rowid, cnid);
CREATE INDEX path_by_cnid ON path (volume_rowid, cnid);

COMMIT;
