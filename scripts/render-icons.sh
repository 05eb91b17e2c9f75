#!/usr/bin/env bash
# Renders the application icons in icons/ from the page icon (frontend/public/kestrune.svg). Run by hand after
# the artwork changes; the PNG files are committed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/render.c" <<'C'
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdlib.h>
int main(int argc, char** argv)
{
    GError* error = NULL;
    int size = atoi(argv[2]);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
    if (!pixbuf || !gdk_pixbuf_save(pixbuf, argv[3], "png", &error, NULL)) {
        g_printerr("%s\n", error->message);
        return 1;
    }
    return 0;
}
C
cc -o "$work/render" "$work/render.c" $(pkg-config --cflags --libs gdk-pixbuf-2.0)
mkdir -p "$here/icons"
"$work/render" "$here/frontend/public/kestrune.svg" 32 "$here/icons/32x32.png"
"$work/render" "$here/frontend/public/kestrune.svg" 128 "$here/icons/128x128.png"
"$work/render" "$here/frontend/public/kestrune.svg" 256 "$here/icons/128x128@2x.png"
