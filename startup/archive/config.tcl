# Configuration of the zorbix runtime, sourced at start-up from the archive.
set ::vfs::zorbix_version 200611.001
