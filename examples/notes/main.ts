// Notes: short notes kept in a file of the plugin's data folder. A view lists the latest ones and adds one
// from an input; agents add and search notes through two tools; a command clears them; two settings
// choose the view's heading and how many notes it shows.
import { ui } from "tandril";
import type { Api, RenderContext } from "tandril";

interface Note {
  text: string;
  at: string;
}

interface Draft {
  draft?: string;
}

export async function activate(api: Api) {
  const file = `${api.paths.data}/notes.json`;
  let notes: Note[] = await api.fs.read(file).then(
    (text) => JSON.parse(text) as Note[],
    () => [], // no notes yet
  );

  async function save(next: Note[]): Promise<void> {
    notes = next;
    await api.fs.write(file, JSON.stringify(notes, null, 2));
    view.update();
  }

  const add = (text: string) => save([...notes, { text, at: new Date().toISOString() }]);

  function render(ctx: RenderContext<Draft>) {
    const heading = api.settings.get<string>("heading") ?? "Notes";
    const shown = api.settings.get<number>("shown") ?? 20;
    const submit = async () => {
      const text = (ctx.state.draft ?? "").trim();
      if (text === "") return;
      ctx.state.draft = "";
      await add(text);
    };
    const latest = notes.slice(-shown).reverse();
    return ui.column({ gap: "medium" }, [
      ui.heading(heading),
      ui.row({ gap: "small" }, [
        ui.input({
          value: ctx.state.draft ?? "",
          placeholder: "A new note",
          onChange: (value) => {
            ctx.state.draft = value;
            ctx.update();
          },
          onSubmit: submit,
        }),
        ui.button({ label: "Add", onClick: submit }),
      ]),
      latest.length === 0
        ? ui.empty("No notes yet")
        : ui.list({ items: latest.map((note) => ({ key: note.at, label: note.text, detail: note.at.slice(0, 10) })) }),
      ui.muted(`${notes.length} ${notes.length === 1 ? "note" : "notes"}`),
    ]);
  }

  const view = api.slot("main", render, { key: "notes", title: "Notes" });

  api.tools.register<{ text: string }>({
    name: "add_note",
    description: "Adds a short note to the user's notes.",
    inputSchema: { type: "object", properties: { text: { type: "string" } }, required: ["text"] },
    run: async (input) => {
      await add(String(input.text));
      return { count: notes.length };
    },
  });

  api.tools.register<{ query: string }>({
    name: "search_notes",
    description: "Finds the notes that contain a word.",
    inputSchema: { type: "object", properties: { query: { type: "string" } }, required: ["query"] },
    run: (input) => {
      const query = String(input.query).toLowerCase();
      const found = notes.filter((note) => note.text.toLowerCase().includes(query));
      return found.length === 0 ? "no note matches" : found.map((note) => `- ${note.text}`).join("\n");
    },
  });

  api.command({ id: "notes.clear", title: "Clear the notes", run: () => save([]) });
}
