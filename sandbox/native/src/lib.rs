//! The Rust side of tandril-plugin-host: links QuickJS-ng (compiled by build.rs from the sources of the
//! `rquickjs-sys` crate, patched) and ada (built by `ada-url`), and exposes swc's strip-only TypeScript
//! eraser through one C function. No logic of the program lives here.

use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::{Arc, Mutex};

use swc_common::errors::{DiagnosticBuilder, Emitter, Handler};
use swc_common::sync::Lrc;
use swc_common::{SourceMap, GLOBALS, Globals};
use swc_ecma_parser::TsSyntax;
use swc_ts_fast_strip::{operate, ErrorCode, Mode, Options};

// Keeps ada's objects (the URL parser behind ada_c.h) in this static library.
#[allow(unused_imports)]
use ada_url as _;

#[repr(C)]
pub struct TandrilStripResult {
    text: *mut u8,
    text_len: usize,
    ok: i32,
    has_diagnostic: i32,
    unsupported: i32,
    position: i64,
}

struct FirstDiagnostic {
    message: String,
    span_lo: Option<swc_common::BytePos>,
}

#[derive(Clone, Default)]
struct Collector(Arc<Mutex<Option<FirstDiagnostic>>>);

impl Emitter for Collector {
    fn emit(&mut self, db: &mut DiagnosticBuilder<'_>) {
        let mut first = self.0.lock().unwrap();
        if first.is_some() {
            return;
        }
        let span = db.span.primary_span().filter(|s| !s.is_dummy());
        *first = Some(FirstDiagnostic { message: db.message(), span_lo: span.map(|s| s.lo) });
    }
}

enum Outcome {
    Code(String),
    Failed { text: String, diagnostic: bool, unsupported: bool, position: i64 },
}

fn strip(source: String) -> Outcome {
    let cm: Lrc<SourceMap> = Default::default();
    let collector = Collector::default();
    let handler = Handler::with_emitter(true, false, Box::new(collector.clone()));
    let options = Options {
        module: Some(true),
        mode: Mode::StripOnly,
        parser: swc_ecma_parser_syntax(),
        ..Default::default()
    };
    let result = GLOBALS.set(&Globals::new(), || {
        swc_common::errors::HANDLER.set(&handler, || operate(&cm, &handler, source, options))
    });
    match result {
        Ok(output) => Outcome::Code(output.code),
        Err(error) => {
            let unsupported = matches!(error.code, ErrorCode::UnsupportedSyntax);
            match collector.0.lock().unwrap().take() {
                Some(first) => {
                    let position = first
                        .span_lo
                        .and_then(|lo| cm.try_lookup_byte_offset(lo).ok())
                        .map(|found| found.pos.0 as i64)
                        .unwrap_or(-1);
                    Outcome::Failed { text: first.message, diagnostic: true, unsupported, position }
                }
                None => Outcome::Failed { text: error.message, diagnostic: false, unsupported, position: -1 },
            }
        }
    }
}

// Decorators stay off: they would need generated code.
fn swc_ecma_parser_syntax() -> TsSyntax {
    TsSyntax { decorators: false, ..Default::default() }
}

fn leak(text: String) -> (*mut u8, usize) {
    let boxed = text.into_bytes().into_boxed_slice();
    let len = boxed.len();
    (Box::into_raw(boxed) as *mut u8, len)
}

/// # Safety
/// `source` must point to `source_len` readable bytes and `out` to a writable result.
#[no_mangle]
pub unsafe extern "C" fn tandril_strip_types(source: *const u8, source_len: usize, out: *mut TandrilStripResult) {
    let bytes = if source_len == 0 { &[][..] } else { std::slice::from_raw_parts(source, source_len) };
    let outcome = match std::str::from_utf8(bytes) {
        Err(_) => Outcome::Failed { text: "the text is not UTF-8".into(), diagnostic: false, unsupported: false, position: -1 },
        Ok(text) => {
            let text = text.to_owned();
            catch_unwind(AssertUnwindSafe(|| strip(text))).unwrap_or_else(|_| Outcome::Failed {
                text: "the type-stripper failed".into(),
                diagnostic: false,
                unsupported: false,
                position: -1,
            })
        }
    };
    let result = match outcome {
        Outcome::Code(code) => {
            let (text, text_len) = leak(code);
            TandrilStripResult { text, text_len, ok: 1, has_diagnostic: 0, unsupported: 0, position: -1 }
        }
        Outcome::Failed { text, diagnostic, unsupported, position } => {
            let (text, text_len) = leak(text);
            TandrilStripResult {
                text,
                text_len,
                ok: 0,
                has_diagnostic: diagnostic as i32,
                unsupported: unsupported as i32,
                position,
            }
        }
    };
    out.write(result);
}

/// # Safety
/// `result` must have been filled by `tandril_strip_types` and not freed before.
#[no_mangle]
pub unsafe extern "C" fn tandril_strip_result_free(result: *mut TandrilStripResult) {
    let result = &mut *result;
    if !result.text.is_null() {
        drop(Box::from_raw(std::ptr::slice_from_raw_parts_mut(result.text, result.text_len)));
        result.text = std::ptr::null_mut();
        result.text_len = 0;
    }
}
