//! Compiles QuickJS-ng into this static library from the C sources of the pinned `rquickjs-sys` crate,
//! with the patches of `patches/` applied. CMake, which resolves where cargo keeps that crate, names
//! the sources' folder in TANDRIL_QUICKJS_DIR.

use std::path::{Path, PathBuf};
use std::process::Command;
use std::{env, fs};

const SOURCES: [&str; 4] = ["quickjs.c", "libregexp.c", "libunicode.c", "dtoa.c"];
// Applied in this order with `patch -p1` inside the copied sources' folder.
const PATCHES: [&str; 9] = [
    "patches/quickjs-interrupts.patch",
    "patches/quickjs-free-modules.patch",
    "patches/quickjs-bytecode-reading.patch",
    "patches/quickjs-memory.patch",
    "patches/quickjs-string-repeat.patch",
    "patches/quickjs-closures.patch",
    "patches/quickjs-lazy-functions.patch",
    "patches/quickjs-object-like.patch",
    "patches/quickjs-resolving-functions.patch",
];

fn main() {
    println!("cargo:rerun-if-env-changed=TANDRIL_QUICKJS_DIR");
    let upstream = PathBuf::from(env::var("TANDRIL_QUICKJS_DIR").unwrap_or_else(|_| {
        panic!("TANDRIL_QUICKJS_DIR is not set: build through CMake, which names the rquickjs-sys crate's quickjs folder")
    }));
    let engine = PathBuf::from(env::var("OUT_DIR").unwrap()).join("quickjs");
    copy_sources(&upstream, &engine);
    let manifest_dir = PathBuf::from(env::var("CARGO_MANIFEST_DIR").unwrap());
    for patch in PATCHES {
        let patch = manifest_dir.join(patch);
        println!("cargo:rerun-if-changed={}", patch.display());
        apply(&patch, &engine);
    }
    let mut build = cc::Build::new();
    build
        .extra_warnings(false)
        .flag_if_supported("-Wno-implicit-const-int-float-conversion")
        .define("_GNU_SOURCE", None)
        // A release engine: without NDEBUG every assertion runs, and the bytecode reader calls its
        // dump tracer for each item it reads.
        .define("NDEBUG", None);
    for source in SOURCES {
        build.file(engine.join(source));
    }
    build.compile("quickjs");
}

// A fresh copy on every run, so a patch is always applied to the crate's own text.
fn copy_sources(from: &Path, to: &Path) {
    if to.exists() {
        fs::remove_dir_all(to).unwrap();
    }
    fs::create_dir_all(to).unwrap();
    let entries = fs::read_dir(from).unwrap_or_else(|error| panic!("cannot read {}: {error}", from.display()));
    for entry in entries {
        let path = entry.unwrap().path();
        let is_c = matches!(path.extension().and_then(|e| e.to_str()), Some("c" | "h"));
        if is_c {
            fs::copy(&path, to.join(path.file_name().unwrap())).unwrap();
        }
    }
}

fn apply(patch: &Path, folder: &Path) {
    let status = Command::new("patch")
        .args(["--batch", "--forward", "--silent", "-p1", "-i"])
        .arg(patch)
        .current_dir(folder)
        .status()
        .unwrap_or_else(|error| panic!("cannot run patch: {error}"));
    assert!(status.success(), "{} does not apply to the engine's sources", patch.display());
}
