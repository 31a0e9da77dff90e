// "tandril/effect/testing": a test kit for plugins written with "tandril/effect".
export {};
