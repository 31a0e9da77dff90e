// "tandril/services": typed definitions of the services plugins offer one another.
export {};
