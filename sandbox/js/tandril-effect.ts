// "tandril/effect": runs effect programs against the plugin API.
export {};
