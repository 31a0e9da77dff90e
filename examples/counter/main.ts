// A counter: a view with a heading, the count and a button. The view's state lives in `ctx.state`, which
// the view keeps across renders (and across a reload); the click handler changes it and calls `update`,
// and the helper sends the kernel only what changed: one "setText".
import { ui } from "tandril";
import type { Api, RenderContext } from "tandril";

interface CounterState {
  count?: number;
}

function render(ctx: RenderContext<CounterState>) {
  const count = ctx.state.count ?? 0;
  const add = (): void => {
    ctx.state.count = count + 1;
    ctx.update();
  };
  return ui.column({ gap: "medium" }, [
    ui.heading("Counter"),
    ui.text(`Clicked ${count} ${count === 1 ? "time" : "times"}`),
    ui.button({ label: "Add one", onClick: add }),
  ]);
}

export function activate(api: Api) {
  api.slot("main", render, { title: "Counter" });
}
