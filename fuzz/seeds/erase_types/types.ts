interface A<T> {
  x: T;
}
type B = A<number>;
export function f<T extends object>(a: T, b?: string): T {
  return a as T;
}
let x = y!;
class C implements A<string> {
  private x: string = "";
  declare y: number;
}
