// Stand-in for the model services page until it is built.
import type { ModelServicesProps } from "../app/hosting";

export function ModelServicesPage(_: ModelServicesProps) {
  return null;
}
