#!/usr/bin/env python3
"""Reads a ZIP archive with Python's own zipfile module and prints what it finds as JSON, so tests can check
archives against a reader that shares no code with the writer."""
import json
import sys
import zipfile


def main():
    path = sys.argv[1]
    with zipfile.ZipFile(path) as archive:
        bad = archive.testzip()  # decompresses every entry and checks its CRC
        entries = []
        for info in archive.infolist():
            data = archive.read(info)
            entries.append({
                "name": info.filename,
                "flag_bits": info.flag_bits,
                "method": info.compress_type,
                "mode": info.external_attr >> 16,
                "low_attributes": info.external_attr & 0xFFFF,
                "create_system": info.create_system,
                "create_version": info.create_version,
                "date_time": list(info.date_time),
                "compressed_size": info.compress_size,
                "size": info.file_size,
                "header_offset": info.header_offset,
                "data_hex": data.hex(),
            })
    print(json.dumps({"first_bad_entry": bad, "entries": entries}))


if __name__ == "__main__":
    main()
