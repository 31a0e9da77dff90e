// The smallest plugin: it says hello in the log when it is activated.
export function activate(api) {
  console.log("hello from a plugin");
}
