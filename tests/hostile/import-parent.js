// expect: load error /leaves the plugin folder/
import secret from "../outside.js";
export function activate() {
  return secret;
}
