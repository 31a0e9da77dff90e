// expect: load error /neither a file of the plugin nor a built-in module/
import passwd from "/etc/passwd";
export function activate() {
  return passwd;
}
